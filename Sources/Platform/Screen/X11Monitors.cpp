/*
 * Reads the X server's RandR 1.5 monitor list and turns each entry into a Monitor whose display id
 * is the monitor's name atom. requireMonitors checks the version the other calls rely on,
 * listMonitors queries the server afresh on each call, and findMonitor scans that fresh list.
 */
#include "Platform/Screen/X11Monitors.hpp"

#include <xcb/randr.h>

namespace tovi::screen {

void requireMonitors(X11Connection& connection) {
    if (connection.has(&xcb_randr_id)) {
        Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            connection.get(), xcb_randr_query_version(connection.get(), 1, 6), nullptr));
        // Version 1.6 is asked for, but any reply from 1.5 up is accepted, so a server answering
        // 1.4 throws.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            return;
        }
    }
    // When the connection has died, the lost connection is reported instead of a missing version.
    if (connection.lost()) {
        throw ScreenError(lostConnection);
    }
    throw ScreenError("the X server does not list monitors (RandR 1.5 is missing)");
}

std::vector<Monitor> listMonitors(X11Connection& connection) {
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection.get(), xcb_randr_get_monitors(connection.get(), connection.root(), 1), nullptr));
    if (!reply) {
        throw ScreenError(connection.lost() ? lostConnection : "the X server did not list its monitors");
    }
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto& info = *it.data;
        monitors.push_back({{info.name, info.width, info.height, info.primary != 0}, info.x, info.y});
    }
    return monitors;
}

std::optional<Monitor> findMonitor(X11Connection& connection, std::uint32_t id) {
    for (const auto& monitor : listMonitors(connection)) {
        if (monitor.display.id == id) {
            return monitor;
        }
    }
    return std::nullopt;
}

} // namespace tovi::screen
