/*
 * Reads the descriptor in chunks of up to 64 KiB and feeds each chunk to one RecordReader. Every
 * record a chunk completes goes to `handle` before the next read. The reader's leftover bytes tell
 * whether the input ended between records or inside one.
 */
#include "ToviVideo/RecordInput.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "ToviVideo/RecordReader.hpp"

#include <vector>

namespace tovi::video {

namespace {

constexpr std::size_t readBytes = 65'536;

} // namespace

RecordInput::End RecordInput::read(int descriptor, const std::function<void(HelperRecord&& record)>& handle) {
    RecordReader reader;
    std::vector<std::uint8_t> buffer(readBytes);
    for (;;) {
        const ssize_t got = process::readSome(descriptor, std::as_writable_bytes(std::span(buffer)));
        // Zero bytes read is the end of input, and a failed read counts as the end too.
        if (got <= 0) {
            break;
        }
        std::vector<HelperRecord> records;
        try {
            records = reader.feed(std::span(buffer.data(), static_cast<std::size_t>(got)));
        } catch (const RecordReader::TooLong& tooLong) {
            // Records this chunk would have completed are never handed out.
            return {End::Kind::outOfStep, tooLong.length};
        }
        for (auto& record : records) {
            handle(std::move(record));
        }
    }
    // Bytes still waiting mean the input stopped inside a record.
    return {reader.hasPartialRecord() ? End::Kind::cut : End::Kind::ended, 0};
}

} // namespace tovi::video
