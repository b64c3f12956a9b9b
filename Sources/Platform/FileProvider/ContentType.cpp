/*
 * Holds a fixed table of uniform types and answers lookups against it; each row has an identifier,
 * the rows it conforms to directly, and its file-name extensions. A ContentType is only an index
 * into that table, so identifier, extension and conformance queries all read the table by that
 * index. Two structures are derived from the table on first use: a square matrix of which row
 * conforms to which, filled by walking parents recursively, and a map from each extension to its
 * row. Function-local statics give each of these, and each named accessor, a single thread-safe
 * initialization.
 */
#include "Platform/FileProvider/ContentType.hpp"

#include <array>
#include <cctype>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace tovi::fileprovider {

namespace {

// Parents name other rows by identifier and are resolved only when the matrix is built. A row with
// no parents is a root: both public.item and public.content are roots, so a type such as
// public.text sits under both.
struct Row {
    std::string identifier;
    std::vector<std::string> parents;    // identifiers this type conforms to directly
    std::vector<std::string> extensions; // lower case, the preferred one first
};

// The usual kinds of files found on a phone, with the abstract types above them.
const std::vector<Row>& table() {
    // Row order matters, because a row's index is the value a ContentType holds and earlier rows
    // win when extensions are mapped.
    static const std::vector<Row> rows = {
        {"public.item", {}, {}},
        {"public.data", {"public.item"}, {}},
        {"public.content", {}, {}},
        {"public.directory", {"public.item"}, {}},
        {"public.folder", {"public.directory"}, {}},
        {"public.symlink", {"public.item"}, {}},
        {"com.apple.alias-file", {"public.data"}, {}},
        {"public.composite-content", {"public.content"}, {}},
        {"public.archive", {"public.data"}, {}},
        {"public.text", {"public.data", "public.content"}, {}},
        {"public.plain-text", {"public.text"}, {"txt", "text"}},
        {"public.utf8-plain-text", {"public.plain-text"}, {}},
        {"public.source-code", {"public.plain-text"}, {}},
        {"public.html", {"public.text"}, {"html", "htm"}},
        {"public.xml", {"public.text"}, {"xml"}},
        {"public.json", {"public.text"}, {"json"}},
        {"public.comma-separated-values-text", {"public.text"}, {"csv"}},
        {"public.rtf", {"public.text"}, {"rtf"}},
        {"public.vcard", {"public.text"}, {"vcf", "vcard"}},
        {"public.log", {"public.plain-text"}, {"log"}},
        {"public.image", {"public.data", "public.content"}, {}},
        {"public.jpeg", {"public.image"}, {"jpeg", "jpg", "jpe"}},
        {"public.png", {"public.image"}, {"png"}},
        {"com.compuserve.gif", {"public.image"}, {"gif"}},
        {"public.heic", {"public.image"}, {"heic"}},
        {"public.heif", {"public.image"}, {"heif"}},
        {"org.webmproject.webp", {"public.image"}, {"webp"}},
        {"com.microsoft.bmp", {"public.image"}, {"bmp"}},
        {"public.tiff", {"public.image"}, {"tiff", "tif"}},
        {"public.svg-image", {"public.image", "public.xml"}, {"svg"}},
        {"com.adobe.raw-image", {"public.image"}, {"dng"}},
        {"public.audiovisual-content", {"public.data", "public.content"}, {}},
        {"public.movie", {"public.audiovisual-content"}, {}},
        {"public.video", {"public.movie"}, {}},
        {"public.mpeg-4", {"public.movie"}, {"mp4", "mp4v", "mpeg4"}},
        {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}},
        {"public.3gpp", {"public.movie"}, {"3gp", "3gpp"}},
        {"org.matroska.mkv", {"public.movie"}, {"mkv"}},
        {"org.webmproject.webm", {"public.movie"}, {"webm"}},
        {"public.avi", {"public.movie"}, {"avi"}},
        {"public.audio", {"public.audiovisual-content"}, {}},
        {"public.mp3", {"public.audio"}, {"mp3"}},
        {"public.mpeg-4-audio", {"public.mpeg-4", "public.audio"}, {"m4a"}},
        {"public.aac-audio", {"public.audio"}, {"aac"}},
        {"org.xiph.flac", {"public.audio"}, {"flac"}},
        {"org.xiph.ogg-audio", {"public.audio"}, {"ogg", "oga"}},
        {"org.xiph.opus", {"public.audio"}, {"opus"}},
        {"com.microsoft.waveform-audio", {"public.audio"}, {"wav", "wave"}},
        {"public.midi-audio", {"public.audio"}, {"mid", "midi"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}},
        {"org.openxmlformats.wordprocessingml.document",
         {"public.data", "public.composite-content"},
         {"docx"}},
        {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"}, {"xlsx"}},
        {"org.openxmlformats.presentationml.presentation",
         {"public.data", "public.composite-content"},
         {"pptx"}},
        {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}},
        {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}, {"xls"}},
        {"org.oasis-open.opendocument.text", {"public.data", "public.composite-content"}, {"odt"}},
        {"org.idpf.epub-container", {"public.data", "public.composite-content"}, {"epub"}},
        {"public.zip-archive", {"public.archive"}, {"zip"}},
        {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "gzip"}},
        {"public.tar-archive", {"public.archive"}, {"tar"}},
        {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}},
        {"com.rarlab.rar-archive", {"public.archive"}, {"rar"}},
        {"com.android.package-archive", {"public.archive"}, {"apk"}},
        {"public.database", {"public.data"}, {"db", "sqlite"}},
    };
    return rows;
}

// A linear scan with exact, case-sensitive comparison; the index is an int because ContentType
// stores an int.
std::optional<int> rowOf(std::string_view identifier) {
    const auto& rows = table();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].identifier == identifier) {
            return static_cast<int>(row);
        }
    }
    return std::nullopt;
}

// Depth-first through the parents until target is reached. For example, public.jpeg reaches
// public.image, then public.data, then public.item, so JPEG conforms to item; public.mpeg-4-audio
// reaches movie through public.mpeg-4 and also audio. The recursion ends only because no row
// reaches itself through its parents, so a cycle in the table would never return.
bool conformsRow(int row, int target) {
    if (row == target) {
        return true;
    }
    for (const std::string& parent : table()[static_cast<std::size_t>(row)].parents) {
        // A parent identifier that the table does not hold is skipped rather than failing the
        // walk.
        if (auto parentRow = rowOf(parent); parentRow && conformsRow(*parentRow, target)) {
            return true;
        }
    }
    return false;
}

// Which row conforms to which, worked out once: every file a listing shows asks.
const std::vector<std::vector<bool>>& conformance() {
    // The lambda runs once and makes count × count walks, each repeating rowOf scans; that cost is
    // paid on the first conformance query only.
    static const std::vector<std::vector<bool>> matrix = [] {
        const auto count = static_cast<int>(table().size());
        // Entry [row][target] is true when row conforms to target; the diagonal is always true
        // through the row == target case.
        std::vector<std::vector<bool>> rows(static_cast<std::size_t>(count),
                                            std::vector<bool>(static_cast<std::size_t>(count)));
        for (int row = 0; row < count; ++row) {
            for (int target = 0; target < count; ++target) {
                rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(target)] =
                    conformsRow(row, target);
            }
        }
        return rows;
    }();
    return matrix;
}

// The row of each lower-case extension: the first row that names it.
const std::unordered_map<std::string, int>& rowsByExtension() {
    // try_emplace keeps the earliest row for an extension, so a later row naming the same
    // extension would never be found by it.
    static const std::unordered_map<std::string, int> rows = [] {
        std::unordered_map<std::string, int> found;
        const auto& all = table();
        for (std::size_t row = 0; row < all.size(); ++row) {
            for (const std::string& extension : all[row].extensions) {
                found.try_emplace(extension, static_cast<int>(row));
            }
        }
        return found;
    }();
    return rows;
}

} // namespace

// The match is exact: "public.jpeg" gives the JPEG type, while "Public.JPEG" gives nothing.
std::optional<ContentType> ContentType::withIdentifier(std::string_view identifier) {
    if (auto row = rowOf(identifier)) {
        return ContentType(*row);
    }
    return std::nullopt;
}

std::optional<ContentType> ContentType::withFilenameExtension(std::string_view extension,
                                                              const ContentType& supertype) {
    // pathExtension answers empty for names without an extension, such as ".profile", so such
    // names end here with no type.
    if (extension.empty()) {
        return std::nullopt;
    }
    std::string lower;
    // Each byte is lowered on its own, cast to unsigned char because std::tolower is undefined for
    // negative values other than EOF; "JPG" becomes "jpg" and finds public.jpeg.
    for (char c : extension) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto found = rowsByExtension().find(lower);
    if (found == rowsByExtension().end()) {
        return std::nullopt;
    }
    const ContentType type(found->second);
    // The row found by the extension is the only candidate. "m4a" with supertype audio gives
    // public.mpeg-4-audio, but with supertype text it gives absent rather than trying another row.
    return type.conforms(supertype) ? std::optional(type) : std::nullopt;
}

// Each accessor caches its type in a function-local static. The optional is dereferenced
// unchecked, so every identifier passed to the macro must be a row of the table.
#define TOVI_CONTENT_TYPE(name, identifier)                                                                  \
    const ContentType& ContentType::name() {                                                                 \
        static const ContentType type = *withIdentifier(identifier);                                         \
        return type;                                                                                         \
    }
TOVI_CONTENT_TYPE(item, "public.item")
TOVI_CONTENT_TYPE(data, "public.data")
TOVI_CONTENT_TYPE(content, "public.content")
TOVI_CONTENT_TYPE(directory, "public.directory")
TOVI_CONTENT_TYPE(folder, "public.folder")
TOVI_CONTENT_TYPE(symbolicLink, "public.symlink")
TOVI_CONTENT_TYPE(aliasFile, "com.apple.alias-file")
TOVI_CONTENT_TYPE(text, "public.text")
TOVI_CONTENT_TYPE(image, "public.image")
TOVI_CONTENT_TYPE(audiovisualContent, "public.audiovisual-content")
TOVI_CONTENT_TYPE(movie, "public.movie")
TOVI_CONTENT_TYPE(audio, "public.audio")
TOVI_CONTENT_TYPE(archive, "public.archive")
#undef TOVI_CONTENT_TYPE

const std::string& ContentType::identifier() const {
    // row_ is always a valid index, since the private constructor is only fed indices taken from
    // the table.
    return table()[static_cast<std::size_t>(row_)].identifier;
}

const std::string& ContentType::preferredFilenameExtension() const {
    // A static empty string lets a reference be returned for abstract types such as public.image,
    // which list no extension.
    static const std::string none;
    const auto& extensions = table()[static_cast<std::size_t>(row_)].extensions;
    return extensions.empty() ? none : extensions.front();
}

bool ContentType::conforms(const ContentType& other) const {
    // One matrix lookup, and not symmetric: JPEG conforms to image, but image does not conform to
    // JPEG.
    return conformance()[static_cast<std::size_t>(row_)][static_cast<std::size_t>(other.row_)];
}

std::string_view pathExtension(std::string_view filename) {
    // The last dot decides, so "photo.tar.gz" gives "gz", while "notes." and ".profile" give
    // empty. The view points into filename, which must outlive it.
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) {
        return {};
    }
    return filename.substr(dot + 1);
}

} // namespace tovi::fileprovider
