#pragma once

#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tovi::testing {

// Identifiers in the UUID text form, numbered from 1 in the order they are asked for, so that a test knows
// them in advance: 00000000-0000-4000-8000-000000000001, ...02, and so on.
class CountingIdentifiers final : public core::IdentifierSource {
public:
    std::string next() override {
        std::lock_guard lock(mutex_);
        return identifier(++count_);
    }

    static std::string identifier(unsigned long long number) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX", number);
        return text;
    }

private:
    std::mutex mutex_;
    unsigned long long count_ = 0;
};

} // namespace tovi::testing
