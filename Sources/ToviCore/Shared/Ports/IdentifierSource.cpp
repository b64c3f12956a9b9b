#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <uuid/uuid.h>

namespace tovi::core {

namespace {

class RandomIdentifiers final : public IdentifierSource {
public:
    std::string next() override {
        uuid_t value;
        uuid_generate_random(value);
        char text[37];
        uuid_unparse_upper(value, text);
        return std::string(text, 36);
    }
};

} // namespace

IdentifierSource& IdentifierSource::random() {
    static RandomIdentifiers source;
    return source;
}

} // namespace tovi::core
