#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::fileprovider {

// A uniform type: a reverse-DNS identifier placed in a small tree of conformance (a JPEG picture is an image,
// which is data, which is an item). The types and file-name extensions known here are a fixed table.
class ContentType final {
public:
    // The type of that identifier, or absent when the table does not know it.
    static std::optional<ContentType> withIdentifier(std::string_view identifier);

    // The type that the table gives for a file-name extension (letter case does not matter) and that conforms
    // to `supertype`; absent when it gives none.
    static std::optional<ContentType> withFilenameExtension(std::string_view extension,
                                                            const ContentType& supertype);

    static const ContentType& item();
    static const ContentType& data();
    static const ContentType& content();
    static const ContentType& directory();
    static const ContentType& folder();
    static const ContentType& symbolicLink();
    static const ContentType& aliasFile();
    static const ContentType& text();
    static const ContentType& image();
    static const ContentType& audiovisualContent();
    static const ContentType& movie();
    static const ContentType& audio();
    static const ContentType& archive();

    const std::string& identifier() const;
    // The extension files of this type usually carry, or empty.
    const std::string& preferredFilenameExtension() const;

    // Whether this type is `other` or lies below it.
    bool conforms(const ContentType& other) const;

    friend bool operator==(const ContentType& a, const ContentType& b) { return a.row_ == b.row_; }

private:
    explicit ContentType(int row) : row_(row) {}
    int row_;
};

// The part of a file name after its last "." that the platform takes for the extension: empty when the name
// has no ".", ends in one, or has its only "." at the start (a hidden file such as ".profile").
std::string_view pathExtension(std::string_view filename);

} // namespace tovi::fileprovider
