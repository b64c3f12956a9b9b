#include "ToviHandsFree/HandsFree.hpp"

#include "ToviHandsFree/Gateway.hpp"

#include <cerrno>

namespace tovi::handsfree {

namespace {

std::string decimal(std::optional<int> value) {
    return std::to_string(value.value_or(-1));
}

} // namespace

HandsFree::HandsFree(dispatch::Queue& main, Ports ports, Output output, PendingAnswers& pending)
    : main_(main), ports_(ports), output_(std::move(output)), pending_(pending),
      self_(std::make_shared<HandsFree*>(this)) {}

HandsFree::~HandsFree() {
    stopAudio();
}

void HandsFree::check(const std::string& name) {
    ports_.role.hold([this, name, token = pending_.hold(), self = std::weak_ptr(self_)](bool held) {
        const auto say = [this](bool supported, bool paired) {
            output_.say(std::string("check supported=") + (supported ? "yes" : "no") +
                        " bluetooth=allowed microphone=allowed paired=" + (paired ? "yes" : "no"));
        };
        if (self.expired()) {
            return;
        }
        if (!held) {
            say(false, false);
            return;
        }
        ports_.devices.paired([name, say, token, self](PairedList list) {
            if (!self.expired()) {
                say(true, gateway(list, name).has_value());
            }
        });
    });
}

void HandsFree::connect(const std::string& name) {
    if (device_ || lookingUp_) {
        return;
    }
    lookingUp_ = true;
    const auto generation = ++generation_;
    ports_.devices.paired(
        [this, name, generation, token = pending_.hold(), self = std::weak_ptr(self_)](PairedList list) {
            if (self.expired() || generation != generation_) {
                return;
            }
            const auto phone = gateway(list, name);
            if (!phone) {
                lookingUp_ = false;
                output_.say("failed not-paired");
                return;
            }
            ports_.role.hold([this, address = phone->address, generation, token, self](bool held) {
                if (self.expired() || generation != generation_) {
                    return;
                }
                lookingUp_ = false;
                device_ = held ? ports_.role.makeDevice(address, events(generation)) : nullptr;
                if (!device_) {
                    output_.say("failed unsupported");
                    return;
                }
                isConnected_ = false;
                later(connectTimeLimit, [this] {
                    if (!isConnected_) {
                        failConnection(-ETIMEDOUT);
                    }
                });
                device_->connect();
            });
        });
}

void HandsFree::answer() {
    if (!device_) {
        return;
    }
    device_->acceptCall();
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
    if (auto device = std::move(device_)) {
        device->disconnect();
    }
}

HandsFreeDevice::Events HandsFree::events(std::uint64_t generation) {
    // Each event goes through only while its device is the current one.
    const auto current = [this, generation, self = std::weak_ptr(self_)] {
        return !self.expired() && generation == generation_ && device_;
    };
    const auto indicator = [this, current](const char* what) {
        return [this, current, what](std::optional<int> value) {
            if (current()) {
                output_.note(std::string(what) + decimal(value));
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
        output_.say("connected");
        return;
    }
    failConnection(status);
}

void HandsFree::failConnection(std::optional<int> status) {
    // The device is dropped without being told to disconnect (dropping it ends its link), and the
    // connection is reported gone, as after any other end.
    ++generation_;
    stopAudio();
    device_.reset();
    output_.say("failed connect-" + decimal(status));
    output_.say("disconnected");
}

void HandsFree::disconnected() {
    ++generation_;
    stopAudio();
    device_.reset();
    output_.say("disconnected");
}

void HandsFree::audioOpened(std::optional<int> status) {
    const auto address = device_->address();
    if (status == 0 && address) {
        startAudio(*address, audioTries);
        return;
    }
    output_.say("failed audio-" + decimal(status));
}

void HandsFree::audioClosed() {
    stopAudio();
    output_.say("audio phone");
}

void HandsFree::startAudio(const std::string& address, int tries) {
    if (audio_) {
        return;
    }
    const auto device = ports_.role.callAudioDevice(address);
    if (!device) {
        if (tries < 1) {
            output_.say("failed no-audio-device");
            return;
        }
        later(audioRetryDelay, [this, address, tries] { startAudio(address, tries - 1); });
        return;
    }
    try {
        audio_ = ports_.audio.make(*device);
    } catch (const callaudio::CallAudioError& error) {
        output_.say("failed audio-engine");
        output_.note(std::string("Call audio didn't start: ") + error.what());
        return;
    }
    audio_->setMuted(muted_);
    output_.say("audio mac");
}

void HandsFree::stopAudio() {
    if (auto audio = std::move(audio_)) {
        audio->stop();
    }
}

void HandsFree::later(std::chrono::nanoseconds delay, std::function<void()> work) {
    main_.asyncAfter(delay,
                     [this, generation = generation_, self = std::weak_ptr(self_), work = std::move(work)] {
                         if (!self.expired() && generation == generation_ && device_) {
                             work();
                         }
                     });
}

} // namespace tovi::handsfree
