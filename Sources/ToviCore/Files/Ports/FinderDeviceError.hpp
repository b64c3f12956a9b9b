#pragma once

#include <exception>
#include <string>

namespace tovi::files {

// Why a device operation failed. Equal when the case is, and for `failed` also the message.
class FinderDeviceError final : public std::exception {
public:
    enum class Kind {
        unreachable, // no bridge, no connection, no answer, or the phone is offline
        notFound,    // the path does not exist on the phone
        exists,      // the target path already exists
        failed,      // anything else; the message is a finished sentence for the user
    };

    static FinderDeviceError unreachable() { return FinderDeviceError(Kind::unreachable, {}); }
    static FinderDeviceError notFound() { return FinderDeviceError(Kind::notFound, {}); }
    static FinderDeviceError exists() { return FinderDeviceError(Kind::exists, {}); }
    static FinderDeviceError failed(std::string message) {
        return FinderDeviceError(Kind::failed, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The user's message of `failed`; empty for the other cases.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override;

    friend bool operator==(const FinderDeviceError& a, const FinderDeviceError& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.message_ == b.message_);
    }

private:
    FinderDeviceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

} // namespace tovi::files
