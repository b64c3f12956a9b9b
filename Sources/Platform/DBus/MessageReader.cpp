#include "Platform/DBus/MessageReader.hpp"

#include <cstring>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <string>
#include <systemd/sd-bus.h>

namespace tovi::dbus {

namespace {

// sdbus-c++ 1.x keeps the sd-bus message in a protected member and offers no accessor for it; a pointer to
// that member, formed in a class derived from Message, reads it.
struct RawMessage : sdbus::Message {
    static sd_bus_message* of(sdbus::Message& message) {
        return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
    }
};

int check(int result, const char* what) {
    if (result < 0) {
        throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                           std::string("Unreadable message: ") + what + ": " + std::strerror(-result));
    }
    return result;
}

// The element types that sd-bus hands over as one array, without reading element by element.
bool isFixedSize(char type) {
    return type != 0 && std::strchr("ybnqiuxtd", type) != nullptr;
}

template <typename T>
T basic(sd_bus_message* message, char type, const char* what) {
    T value{};
    if (check(sd_bus_message_read_basic(message, type, &value), what) == 0) {
        check(-EBADMSG, what);
    }
    return value;
}

} // namespace

MessageReader::MessageReader(sdbus::Message& message) : message_(RawMessage::of(message)) {}

char MessageReader::peek(std::string_view* contents) {
    char type = 0;
    const char* held = nullptr;
    if (check(sd_bus_message_peek_type(message_, &type, &held), "peek") == 0) {
        type = 0;
    }
    if (contents) {
        *contents = held ? std::string_view(held) : std::string_view();
    }
    return type;
}

bool MessageReader::enter(char type, const char* contents) {
    return check(sd_bus_message_enter_container(message_, type, contents), "enter") > 0;
}

void MessageReader::exit() {
    check(sd_bus_message_exit_container(message_), "exit");
}

bool MessageReader::flag() {
    return basic<int>(message_, 'b', "flag") != 0;
}

std::uint8_t MessageReader::byte() {
    return basic<std::uint8_t>(message_, 'y', "byte");
}

std::int16_t MessageReader::int16() {
    return basic<std::int16_t>(message_, 'n', "int16");
}

std::uint32_t MessageReader::uint32() {
    return basic<std::uint32_t>(message_, 'u', "uint32");
}

std::string_view MessageReader::text(char type) {
    return basic<const char*>(message_, type, "text");
}

std::span<const std::uint8_t> MessageReader::bytes() {
    const void* data = nullptr;
    std::size_t size = 0;
    check(sd_bus_message_read_array(message_, 'y', &data, &size), "bytes");
    return {static_cast<const std::uint8_t*>(data), size};
}

void MessageReader::skip() {
    std::string_view contents;
    const char type = peek(&contents);
    switch (type) {
    case 0:
        check(-EBADMSG, "skip past the end");
        break;
    case SD_BUS_TYPE_ARRAY:
        if (contents.size() == 1 && isFixedSize(contents[0])) {
            const void* data = nullptr;
            std::size_t size = 0;
            check(sd_bus_message_read_array(message_, contents[0], &data, &size), "skip");
            break;
        }
        [[fallthrough]];
    case SD_BUS_TYPE_VARIANT:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY: {
        const std::string held(contents); // the message's own text; entering moves on past it
        enter(type, held.c_str());
        while (check(sd_bus_message_at_end(message_, 0), "skip") == 0) {
            skip();
        }
        exit();
        break;
    }
    default: {
        // Any basic value fits in 8 bytes (a text is read as a pointer to it).
        std::uint64_t value;
        check(sd_bus_message_read_basic(message_, type, &value), "skip");
        break;
    }
    }
}

} // namespace tovi::dbus
