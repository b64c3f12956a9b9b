#pragma once

#include <string>

namespace tovi::core {

// Where new identifiers come from: random UUIDs (version 4) in their 36-character upper-case text form.
// Tests hand in a source of their own to know the identifiers in advance.
class IdentifierSource {
public:
    virtual ~IdentifierSource() = default;
    virtual std::string next() = 0;

    // The random source; safe to use from any thread.
    static IdentifierSource& random();
};

} // namespace tovi::core
