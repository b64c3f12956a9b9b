#pragma once

#include "ToviCore/Files/Ports/FinderDevice.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::files {

// The phone, reached through the main application: each operation is one exchange on a connection of its
// own to the Unix socket "Bridge/files.sock" in the application group's container. The client writes one
// JSON request line (and, for "write", the file's bytes), reads one JSON reply line (and, for "read" and
// "thumbnail", a body of length-prefixed chunks) and closes. Nothing is kept between operations, so one
// object serves calls from several threads at once, each blocking its thread until its exchange ends.
class AppBridgeFinderDevice final : public FinderDevice {
public:
    static constexpr std::string_view appGroup = "QX7R3W9KZB.now.zentorvik";
    // How long one send or receive may wait for the other side before the exchange fails as unreachable.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(60);

    // Finds the socket in the default container of `appGroup` (Locations).
    explicit AppBridgeFinderDevice(std::string fingerprint);
    // `groupContainer` absent: no container, so every operation fails as unreachable without trying.
    AppBridgeFinderDevice(std::string fingerprint, const std::optional<std::filesystem::path>& groupContainer,
                          std::chrono::milliseconds timeout = defaultTimeout);

    // Sent as "device" in every request, so that the main application knows which phone is meant.
    const std::string& fingerprint() const { return fingerprint_; }
    const std::optional<std::string>& socketPath() const { return socketPath_; }

    // Where the client tells of entries of a listing that it leaves out (one sentence per listing). Set it
    // before the first operation; unset, nothing is told.
    void setNote(std::function<void(std::string)> note) { note_ = std::move(note); }

    DeviceFile stat(const std::string& path) override;
    std::vector<DeviceFile> list(const std::string& path) override;
    void download(const std::string& path, const std::filesystem::path& destination,
                  fileprovider::Progress& progress) override;
    // Sends exactly the length the file has when the upload starts; `modified` is not sent.
    void upload(const std::filesystem::path& file, const std::string& path, Date modified) override;
    void makeFolder(const std::string& path) override;
    void move(const std::string& path, const std::string& to) override;
    void delete_(const std::string& path) override;
    std::optional<std::vector<std::byte>> thumbnail(const std::string& path, std::int64_t size) override;
    Changes changes(const std::optional<std::string>& since) override;

    // Generous limits on what the other side may send: a reply line, and the whole of one thumbnail.
    static constexpr std::size_t replyLineLimit = 64u << 20;
    static constexpr std::size_t thumbnailLimit = 16u << 20;

private:
    class Connection;

    Connection connect() const;
    nlohmann::json ask(nlohmann::json request) const;

    std::string fingerprint_;
    std::optional<std::string> socketPath_;
    std::chrono::milliseconds timeout_;
    std::function<void(std::string)> note_;
};

} // namespace tovi::files
