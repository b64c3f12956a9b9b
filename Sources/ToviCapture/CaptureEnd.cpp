/*
 * Renders a capture end as its case name followed by the message in double quotes, with quotes,
 * backslashes and control characters escaped.
 */
#include "ToviCapture/CaptureEnd.hpp"

#include <cstdio>

namespace tovi::capture {

std::string CaptureEnd::description() const {
    std::string quoted = "\"";
    for (char c : message) {
        switch (c) {
        case '"':
        case '\\':
            quoted += '\\';
            quoted += c;
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    quoted += '"';
    return (kind == Kind::failed ? "failed(" : "stopped(") + quoted + ")";
}

} // namespace tovi::capture
