#pragma once

#include <compare>

namespace ondrik {

// A point in time on the wire: seconds relative to 2001-01-01T00:00:00Z,
// negative before it.
struct ConnectorDate {
    static constexpr double referenceDateUnixTime = 978307200.0;

    double secondsSinceReferenceDate = 0;

    static ConnectorDate fromUnixTime(double unixSeconds) {
        return ConnectorDate{unixSeconds - referenceDateUnixTime};
    }
    double unixTime() const { return secondsSinceReferenceDate + referenceDateUnixTime; }

    auto operator<=>(const ConnectorDate&) const = default;
};

} // namespace ondrik
