#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sdbus {
class Message;
}
struct sd_bus_message;

namespace tovi::dbus {

// Reads a message that a peer sent, one value after another, straight from the message's own bytes: texts
// are seen where they lie, an array of fixed-size elements is taken or passed over at once, and a value of
// no interest is skipped without being copied. (sdbus-c++ reads every array element by element and copies
// every variant it reads, which costs seconds of the reading queue for the megabytes a lying peer can send
// in one message.)
//
// Reading a value of another type than the message holds, or past its end, throws sdbus::Error. Texts and
// bytes point into the message and last as long as it does. Used on the thread that received the message.
class MessageReader final {
public:
    explicit MessageReader(sdbus::Message& message);
    // A message made with sd-bus itself (a test's or a fuzz target's).
    explicit MessageReader(sd_bus_message* message) : message_(message) {}

    // The type of the next value ('s', 'a', 'v', 'e'...), or 0 at the end of the container entered last;
    // `contents` gets the signature a container holds ("{sv}" for an a{sv}, the value's type for a variant).
    char peek(std::string_view* contents = nullptr);
    // Enters the next value, a container of `type` holding `contents`; false, with nothing entered, when the
    // array entered last has no more elements.
    bool enter(char type, const char* contents);
    void exit();

    bool flag();
    std::uint8_t byte();
    std::int16_t int16();
    std::uint32_t uint32();
    // A text of `type` 's' (a string) or 'o' (an object path).
    std::string_view text(char type = 's');
    // An array of bytes ("ay").
    std::span<const std::uint8_t> bytes();

    // Passes over the next value, whatever its type.
    void skip();

private:
    sd_bus_message* message_;
};

} // namespace tovi::dbus
