#pragma once

#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraHelper/CameraSystem.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tovi::cameraclient {

// The camera system through the camera extension's broker socket: one device, "Tovi Camera", with the
// streams the extension describes (ids 2, 3, … in its order), the sink's queue of one picture fed from a
// sealed memfd pool, the use text and its changes, and the source stream read through PipeWire.
//
// A connection is opened at the first look and kept while the extension answers; a look that finds no
// extension closes all it opened. When the extension goes (restart, replacement) the connection closes, its
// queue says so, and the next look opens a new one. Each connection has a thread that reads the extension's
// messages; the taken callback and the count of waiting pictures are served from there. Everything the
// extension sends is checked by the protocol's decoder; a malformed message ends the connection.
class BrokerCameraSystem final : public CameraSystem {
public:
    static constexpr ObjectId deviceId = 1;
    static constexpr ObjectId firstStreamId = 2;
    // Pictures of a pool: one in the queue, one the extension may still read, one being written.
    static constexpr int poolFrames = 3;
    // The most pixels a picture may have: the extension takes no pool larger than maxPoolBytes.
    static constexpr std::int64_t maxPixels =
        static_cast<std::int64_t>(camera::broker::maxPoolBytes / (std::uint64_t{poolFrames} * 4));

    // The socket of the extension of this user: $XDG_RUNTIME_DIR/tovi-camera/camera.sock (absent without a
    // runtime directory).
    static std::optional<std::filesystem::path> userSocket();

    explicit BrokerCameraSystem(std::optional<std::filesystem::path> socket,
                                std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~BrokerCameraSystem() override;
    BrokerCameraSystem(const BrokerCameraSystem&) = delete;
    BrokerCameraSystem& operator=(const BrokerCameraSystem&) = delete;

    std::vector<ObjectId> devices() override;
    std::vector<ObjectId> streams(ObjectId device) override;
    std::optional<std::string> name(ObjectId object) override;
    std::optional<std::uint32_t> direction(ObjectId stream) override;
    Status copyBufferQueue(ObjectId stream, std::function<void()> taken,
                           std::shared_ptr<SinkQueue>& queue) override;
    Status startStream(ObjectId device, ObjectId stream) override;
    Status stopStream(ObjectId device, ObjectId stream) override;
    std::unique_ptr<FramePool> makeFramePool(int width, int height) override;
    std::optional<std::string> use(ObjectId device) override;
    std::unique_ptr<Listening> listenToUse(ObjectId device, dispatch::Queue& queue,
                                           std::function<void()> changed) override;
    Status readSource(ObjectId device, ObjectId stream, std::unique_ptr<SourceReader>& reader) override;

    struct Connection;

private:
    // The open connection, opening one when there is none or the last has closed; null when the extension
    // does not answer.
    std::shared_ptr<Connection> connection();
    // The open connection as it is, without opening one.
    std::shared_ptr<Connection> current() const;

    std::optional<std::filesystem::path> socket_;
    std::chrono::milliseconds patience_;
    mutable std::mutex lock_;
    std::shared_ptr<Connection> connection_;
};

} // namespace tovi::cameraclient
