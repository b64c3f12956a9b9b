#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::testing {

// The audio gateway's end of a hands-free link (one end of a socketpair): reads the hands-free side's AT
// commands and writes the gateway's answers, as a scripted phone does. Reads wait at most a generous limit
// so that a broken engine fails the test instead of hanging it.
class GatewayEnd final {
public:
    explicit GatewayEnd(int descriptor) : descriptor_(descriptor) {}
    ~GatewayEnd();
    GatewayEnd(const GatewayEnd&) = delete;
    GatewayEnd& operator=(const GatewayEnd&) = delete;

    // The next command without its CR; nothing when the link closed (or nothing came within the limit).
    std::optional<std::string> command();
    // True when a command is waiting to be read now.
    bool hasCommand();
    void write(std::string_view bytes);
    // True when the other side has closed its end (after all its commands have been read).
    bool sawClose();
    void close();

    // The answers of a typical phone: features 0x2ff (codecs and three-way calling), indicators in the
    // usual order with service 1, call 0, callsetup 0.
    static constexpr const char* features = "\r\n+BRSF: 767\r\n\r\nOK\r\n";
    static constexpr const char* indicatorNames =
        "\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
        "(\"signal\",(0-5)),(\"roam\",(0,1)),(\"battchg\",(0-5))\r\n\r\nOK\r\n";
    static constexpr const char* indicatorValues = "\r\n+CIND: 1,0,0,0,4,0,3\r\n\r\nOK\r\n";

private:
    int descriptor_;
    std::string pending_;
};

} // namespace tovi::testing
