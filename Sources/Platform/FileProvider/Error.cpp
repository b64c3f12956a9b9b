/*
 * Builds an Error's what() text from domain, code and description, such as
 * "NSFileProviderErrorDomain error -1005", with ": " and the description appended when there is
 * one.
 */
#include "Platform/FileProvider/Error.hpp"

namespace tovi::fileprovider {

namespace {

std::string whatOf(std::string_view domain, int code, const std::string& description) {
    std::string text = std::string(domain) + " error " + std::to_string(code);
    if (!description.empty()) {
        text += ": " + description;
    }
    return text;
}

} // namespace

// The base is initialised first, so whatOf reads localizedDescription before description_ moves it
// away.
Error::Error(std::string_view domain, int code, std::string localizedDescription)
    : std::runtime_error(whatOf(domain, code, localizedDescription)), domain_(domain), code_(code),
      description_(std::move(localizedDescription)) {}

} // namespace tovi::fileprovider
