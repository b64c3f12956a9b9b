#pragma once

// JSON from outside (a bridge reply, a file another program may have changed, an input line) read without
// trusting it: nlohmann's reader builds every nested array it meets, so a few megabytes of "[[[[" become
// gigabytes; it also refuses a whole text for one number beyond a double's range or one string that is not
// UTF-8. readJson() bounds the nesting in one pass over the bytes before anything is built, and repairs only
// what the caller allows. It allocates nothing but the value (and, when something needs repair, one copy of
// the text). Pure functions; any thread.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tovi::json {

struct InputRules {
    // Arrays and objects may nest this deep; the top-level value is at depth 1.
    std::size_t nestingLimit = 64;
    // JSON text (escapes allowed) put in place of each invalid UTF-8 sequence inside a string; absent: a
    // string that is not UTF-8 makes the text unreadable.
    std::optional<std::string_view> invalidUtf8Replacement;
};

// The JSON text put in place of invalid UTF-8 for readers that show text to people: U+FFFD.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or nests deeper than the
// limit. A number beyond a double's range reads as the largest double of its sign.
nlohmann::json readJson(std::string_view text, const InputRules& rules = {});

} // namespace tovi::json
