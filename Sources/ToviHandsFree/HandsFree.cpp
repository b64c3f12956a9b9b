/*
 * Carries out the hands-free commands, turning the role's and the devices' answers, and the
 * connection's events, into reply lines. A connection goes from the paired list, to holding the
 * role, to a device from makeDevice that then connects under a time limit. generation_ is bumped
 * on each connect, disconnect, failure and lost connection. Each deferred answer, timer and device
 * event carries the generation it began under and is dropped once that differs, so nothing from an
 * old connection reaches a new one.
 */
#include "ToviHandsFree/HandsFree.hpp"

#include "ToviHandsFree/Gateway.hpp"

#include <cerrno>

namespace tovi::handsfree {

namespace {

// A missing value is written as -1: decimal(std::nullopt) gives "-1", decimal(3) gives "3".
std::string decimal(std::optional<int> value) {
    return std::to_string(value.value_or(-1));
}

} // namespace

HandsFree::HandsFree(dispatch::Queue& main, Ports ports, Replies& replies)
    : main_(main), ports_(ports), replies_(replies) {}

HandsFree::~HandsFree() {
    stopAudio();
}

std::string HandsFree::checkLine(bool supported, bool denied, bool paired) {
    return std::string("check supported=") + (supported ? "yes" : "no") +
           " bluetooth=" + (denied ? "denied" : "allowed") +
           " microphone=allowed paired=" + (paired ? "yes" : "no");
}

void HandsFree::check(const std::optional<std::string>& name) {
    // The line's place is reserved at once and filled when both answers are in; paired is yes only
    // when the role is held, a name was given and a matching gateway is in the list.
    const auto place = replies_.reserve(checkLine(false, false, false));
    ports_.role.hold(lifetime_.guard([this, name, place](bool held) {
        ports_.devices.paired([name, place, held](const PairedList& list) {
            place.say(checkLine(held, list.status == PairedList::Status::notAllowed,
                                held && name && gateway(list, *name).has_value()));
        });
    }));
}

void HandsFree::connect(const std::optional<std::string>& name) {
    // A connect while one is looking up or a device exists is ignored, without a line.
    if (device_ || lookingUp_) {
        return;
    }
    lookingUp_ = true;
    const auto generation = ++generation_;
    // The failures found before a device is made are this command's own lines; the connection's outcome
    // is an event.
    const auto place = replies_.reserve();
    ports_.devices.paired(lifetime_.guard([this, name, generation, place](const PairedList& list) {
        if (generation != generation_) {
            return;
        }
        const auto phone = name ? gateway(list, *name) : std::nullopt;
        if (!phone) {
            lookingUp_ = false;
            place.say("failed not-paired");
            return;
        }
        ports_.role.hold(lifetime_.guard([this, address = phone->address, generation, place](bool held) {
            if (generation != generation_) {
                return;
            }
            lookingUp_ = false;
            // makeDevice refuses when the role isn't held or the address already has a device;
            // both end as unsupported.
            device_ = held ? ports_.role.makeDevice(address, events(generation)) : nullptr;
            if (!device_) {
                place.say("failed unsupported");
                return;
            }
            isConnected_ = false;
            // The time limit fails the connection with -ETIMEDOUT unless connected() came first;
            // later() also drops it if the device has gone or the generation changed.
            later(connectTimeLimit, [this] {
                if (!isConnected_) {
                    failConnection(-ETIMEDOUT);
                }
            });
            device_->connect();
        }));
    }));
}

void HandsFree::answer() {
    if (!device_) {
        return;
    }
    device_->acceptCall();
    // If the phone hasn't opened call audio by answerAudioDelay, the audio is asked to move to the
    // computer.
    later(answerAudioDelay, [this] {
        if (device_->isConnected() && !device_->hasAudio()) {
            device_->transferAudioToComputer();
        }
    });
}

void HandsFree::hangUp() {
    if (device_) {
        device_->endCall();
    }
}

void HandsFree::moveAudio(bool toComputer) {
    if (!device_) {
        return;
    }
    if (toComputer) {
        device_->transferAudioToComputer();
    } else {
        device_->transferAudioToPhone();
    }
}

void HandsFree::setMuted(bool muted) {
    muted_ = muted;
    if (audio_) {
        audio_->setMuted(muted);
    }
}

void HandsFree::disconnect() {
    stopAudio();
    ++generation_;
    lookingUp_ = false;
    // device_ is emptied before disconnect() runs, and generation_ is already bumped, so events
    // the device sends meanwhile are filtered out.
    if (auto device = std::move(device_)) {
        device->disconnect();
    }
}

HandsFreeDevice::Events HandsFree::events(std::uint64_t generation) {
    // Each event goes through only while its device is the current one.
    const auto current = [this, generation, alive = lifetime_.token()] {
        return alive && generation == generation_ && device_;
    };
    const auto indicator = [this, current](const char* what) {
        return [this, current, what](std::optional<int> value) {
            if (current()) {
                replies_.note(std::string(what) + decimal(value));
            }
        };
    };
    return {
        [this, current](std::optional<int> status) {
            if (current()) {
                connected(status);
            }
        },
        [this, current](std::optional<int>) {
            if (current()) {
                disconnected();
            }
        },
        [this, current](std::optional<int> status) {
            if (current()) {
                audioOpened(status);
            }
        },
        [this, current] {
            if (current()) {
                audioClosed();
            }
        },
        indicator("service available "),
        indicator("call active "),
        indicator("call setup "),
    };
}

void HandsFree::connected(std::optional<int> status) {
    if (status == 0) {
        isConnected_ = true;
        replies_.say("connected");
        return;
    }
    failConnection(status);
}

void HandsFree::failConnection(std::optional<int> status) {
    // The device is dropped without being told to disconnect (dropping it ends its link). A connection
    // that never came up is no connection gone: the failure is the only line.
    ++generation_;
    // generation_ is bumped before the device is reset, so anything it reports while going fails
    // current().
    stopAudio();
    device_.reset();
    replies_.say("failed connect-" + decimal(status));
}

void HandsFree::disconnected() {
    ++generation_;
    stopAudio();
    device_.reset();
    replies_.say("disconnected");
}

void HandsFree::audioOpened(std::optional<int> status) {
    // device_ is set here, since events reach this only while current() holds.
    const auto address = device_->address();
    if (status == 0 && address) {
        startAudio(*address, audioTries);
        return;
    }
    replies_.say("failed audio-" + decimal(status));
}

void HandsFree::audioClosed() {
    stopAudio();
    replies_.say("audio phone");
}

void HandsFree::startAudio(const std::string& address, int tries) {
    if (audio_) {
        return;
    }
    const auto device = ports_.role.callAudioDevice(address);
    if (!device) {
        // tries counts the retries left: with tries 2 the device is looked up at 2, 1 and 0, three
        // times, before failed no-audio-device.
        if (tries < 1) {
            replies_.say("failed no-audio-device");
            return;
        }
        later(audioRetryDelay, [this, address, tries] { startAudio(address, tries - 1); });
        return;
    }
    try {
        // An engine that fails to start gives one reply line and one note with the reason; audio_
        // stays empty, so a later audioOpened can try again.
        audio_ = ports_.audio.make(*device);
    } catch (const callaudio::CallAudioError& error) {
        replies_.say("failed audio-engine");
        replies_.note(std::string("Call audio didn't start: ") + error.what());
        return;
    }
    // A mute set before audio started is applied here.
    audio_->setMuted(muted_);
    replies_.say("audio mac");
}

void HandsFree::stopAudio() {
    // audio_ is empty before stop() runs.
    if (auto audio = std::move(audio_)) {
        audio->stop();
    }
}

void HandsFree::later(std::chrono::nanoseconds delay, std::function<void()> work) {
    // Work is dropped if the HandsFree is gone, a connect, disconnect or failure happened since
    // scheduling, or no device is left.
    main_.asyncAfter(delay, lifetime_.guard([this, generation = generation_, work = std::move(work)] {
        if (generation == generation_ && device_) {
            work();
        }
    }));
}

} // namespace tovi::handsfree
