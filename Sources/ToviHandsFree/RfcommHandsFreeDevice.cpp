#include "ToviHandsFree/RfcommHandsFreeDevice.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace tovi::handsfree {

RfcommHandsFreeDevice::RfcommHandsFreeDevice(dispatch::MainQueue& queue, std::string address, Events events,
                                             ConnectProfile connectProfile, CallAudioSockets audioSockets)
    : queue_(queue), address_(std::move(address)), events_(std::move(events)),
      connectProfile_(std::move(connectProfile)), audioSockets_(std::move(audioSockets)) {}

RfcommHandsFreeDevice::~RfcommHandsFreeDevice() {
    audioEnd_.reset();
    audioWatch_.reset();
    listenerWatch_.reset();
    linkWatch_.reset();
    engine_.reset();
    // The descriptors close as members, once no watch looks at them.
}

void RfcommHandsFreeDevice::connect() {
    if (connecting_ || link_) {
        return;
    }
    connecting_ = true;
    connectProfile_(lifetime_.guard([this](int status) {
        if (link_) {
            return; // the link came anyway
        }
        connecting_ = false;
        events_.connected(status);
    }));
}

bool RfcommHandsFreeDevice::attach(int descriptor) {
    if (!connecting_ || link_) {
        return false;
    }
    link_.reset(descriptor);
    linkWatch_ = std::make_unique<dispatch::DescriptorWatch>(queue_, link_.get());
    engine_ = std::make_unique<AtEngine>(
        queue_, HandsFreeFeatures{},
        AtEngine::Handlers{
            [this](std::string_view bytes) {
                // Our commands are a few bytes, one at a time: a link with no room for one belongs to a phone
                // that stopped reading, and it ends rather than the loop waiting on it.
                const int link = link_.get();
                ssize_t sent;
                while ((sent = ::send(link, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 &&
                       errno == EINTR) {
                }
                if (sent != static_cast<ssize_t>(bytes.size())) {
                    ::shutdown(link, SHUT_RDWR); // the read that follows reports the end
                }
            },
            [this] {
                connecting_ = false;
                listenForAudio();
                events_.connected(0);
            },
            [this](int status) {
                connecting_ = false;
                endLink();
                events_.connected(status);
            },
            [this](int status) {
                endLink();
                events_.disconnected(status);
            },
            [this](Indicator indicator, int value) {
                switch (indicator) {
                case Indicator::service:
                    events_.serviceAvailable(value);
                    break;
                case Indicator::call:
                    events_.callActive(value);
                    break;
                case Indicator::callSetup:
                    events_.callSetup(value);
                    break;
                }
            },
        });
    readLink();
    engine_->start();
    return true;
}

void RfcommHandsFreeDevice::release() {
    if (engine_) {
        engine_->closed(-ECONNRESET);
    }
}

void RfcommHandsFreeDevice::readLink() {
    linkWatch_->wait(POLLIN, std::nullopt, [this] {
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(link_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            readLink();
            return;
        }
        const auto alive = lifetime_.token();
        if (got <= 0) {
            engine_->closed(got == 0 ? 0 : -errno);
            return;
        }
        engine_->receive(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (alive && link_) {
            readLink();
        }
    });
}

// The link is over. The call audio socket stays open until the device goes or disconnect(), so that a
// bridge still reading it is stopped first.
void RfcommHandsFreeDevice::endLink() {
    listenerWatch_.reset();
    listener_.reset();
    linkWatch_.reset();
    if (link_) {
        // Ends the link for the phone even where another copy of the descriptor lives on (bluetoothd's).
        ::shutdown(link_.get(), SHUT_RDWR);
    }
    link_.reset();
}

void RfcommHandsFreeDevice::disconnect() {
    connecting_ = false;
    endLink();
    closeAudio();
}

void RfcommHandsFreeDevice::acceptCall() {
    if (engine_) {
        engine_->answer();
    }
}

void RfcommHandsFreeDevice::endCall() {
    if (engine_) {
        engine_->hangUp();
    }
}

bool RfcommHandsFreeDevice::isConnected() const {
    return link_ && engine_ && engine_->isEstablished();
}

void RfcommHandsFreeDevice::transferAudioToComputer() {
    if (!isConnected() || audio_ || audioPending_) {
        return;
    }
    // With codecs negotiated the phone opens the audio towards our listener; else we open it.
    if (engine_->requestAudio()) {
        return;
    }
    const int descriptor = audioSockets_.connect(address_);
    if (descriptor < 0) {
        events_.audioOpened(descriptor);
        return;
    }
    audioConnecting(process::UniqueFd(descriptor));
}

void RfcommHandsFreeDevice::audioConnecting(process::UniqueFd descriptor) {
    audioPending_ = std::move(descriptor);
    audioWatch_ = std::make_unique<dispatch::DescriptorWatch>(queue_, audioPending_.get());
    audioWatch_->wait(POLLOUT, std::nullopt, [this] {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(audioPending_.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            error = errno;
        }
        audioWatch_.reset();
        process::UniqueFd connected = std::move(audioPending_);
        if (error != 0) {
            connected.reset();
            events_.audioOpened(-error);
            return;
        }
        audioUp(std::move(connected));
    });
}

void RfcommHandsFreeDevice::listenForAudio() {
    // Without a listener (no Bluetooth in the kernel, or another program listens) only audio that we open
    // ourselves reaches us.
    const int listener = audioSockets_.listen();
    if (listener < 0) {
        return;
    }
    listener_.reset(listener);
    listenerWatch_ = std::make_unique<dispatch::DescriptorWatch>(queue_, listener_.get());
    acceptAudio();
}

void RfcommHandsFreeDevice::acceptAudio() {
    listenerWatch_->wait(POLLIN, std::nullopt, [this] {
        std::string peer;
        process::UniqueFd descriptor(audioSockets_.accept(listener_.get(), peer));
        const auto alive = lifetime_.token();
        if (descriptor) {
            if (peer != address_ || audio_) {
                descriptor.reset(); // another device's audio, or a second one
            } else {
                audioUp(std::move(descriptor));
            }
        }
        if (alive && listener_) {
            acceptAudio();
        }
    });
}

void RfcommHandsFreeDevice::audioUp(process::UniqueFd descriptor) {
    audio_ = std::move(descriptor);
    watchAudio();
    events_.audioOpened(0);
}

void RfcommHandsFreeDevice::watchAudio() {
    audioEnd_ = std::make_unique<dispatch::DescriptorSource>(queue_, audio_.get(),
                                                             dispatch::DescriptorSource::Readiness::hangUp,
                                                             [this] { transferAudioToPhone(); });
}

void RfcommHandsFreeDevice::transferAudioToPhone() {
    if (!audio_) {
        return;
    }
    // Reported first: the bridge reading the socket stops before the socket goes.
    const auto alive = lifetime_.token();
    events_.audioClosed();
    if (alive) {
        closeAudio();
    }
}

void RfcommHandsFreeDevice::closeAudio() {
    audioEnd_.reset();
    audioWatch_.reset();
    audioPending_.reset();
    audio_.reset();
}

} // namespace tovi::handsfree
