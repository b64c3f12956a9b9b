#pragma once

#include <compare>

namespace tovi::files {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the form in which the saved index stores dates.
// Dates from the phone (seconds since 1970) are converted once, on arrival, so that saving and reading the
// index never changes a date.
struct Date {
    // Seconds from 1970-01-01 to 2001-01-01, both at 00:00:00 UTC.
    static constexpr double unixToReference = 978307200.0;

    double sinceReferenceDate = 0;

    static constexpr Date fromUnix(double seconds) { return Date{seconds - unixToReference}; }
    static constexpr Date unixEpoch() { return fromUnix(0); }
    constexpr double sinceUnixEpoch() const { return sinceReferenceDate + unixToReference; }

    friend constexpr bool operator==(Date, Date) = default;
    friend constexpr auto operator<=>(Date, Date) = default;
};

} // namespace tovi::files
