#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tovi::fileprovider {

// An error in the framework's shape: a domain, a code and, where there is one, a sentence for the user.
// Errors reach completion handlers as std::exception_ptr, so platform errors (std::system_error,
// std::filesystem::filesystem_error) travel the same way unchanged.
class Error : public std::runtime_error {
public:
    static constexpr std::string_view providerDomain = "NSFileProviderErrorDomain";
    static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";

    // Codes of the provider domain.
    enum Code : int {
        filenameCollision = -1001,
        serverUnreachable = -1004,
        noSuchItem = -1005,
        deletionRejected = -1006,
        directoryNotEmpty = -1007,
        excludedFromSync = -2010,
    };

    // Codes of the Cocoa domain.
    static constexpr int fileWriteUnknown = 512;
    static constexpr int fileWriteNoPermission = 513;
    static constexpr int featureUnsupported = 3328;

    Error(std::string_view domain, int code, std::string localizedDescription = {});

    static Error provider(Code code) { return Error(providerDomain, code); }
    static Error cocoa(int code, std::string localizedDescription) {
        return Error(cocoaDomain, code, std::move(localizedDescription));
    }

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    // Empty when the error carries no description.
    const std::string& localizedDescription() const { return description_; }

    bool is(std::string_view domain, int code) const { return domain_ == domain && code_ == code; }
    bool isProvider(Code code) const { return is(providerDomain, code); }

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
    }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

} // namespace tovi::fileprovider
