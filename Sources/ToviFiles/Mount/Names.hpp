#pragma once

#include <string_view>

namespace tovi::fileprovider {

// Whether a name that a program gives may be sent to the extension: 0, or the errno that refuses it before
// anything reaches the device (EILSEQ: not UTF-8; ENAMETOOLONG: over 255 bytes; EINVAL: empty or nothing
// but blanks).
int refusalOfNewName(std::string_view name);

// Whether a name that a program looks up can name anything: 0, EILSEQ or ENAMETOOLONG.
int refusalOfLookupName(std::string_view name);

bool isValidUtf8(std::string_view text);

// Canonical equivalence: a precomposed and a decomposed accent are the same name. Both texts are UTF-8.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

} // namespace tovi::fileprovider
