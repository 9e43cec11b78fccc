#pragma once

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>

namespace ondrik {

// A point in time on the wire: seconds relative to 2001-01-01T00:00:00Z,
// negative before it.
struct ConnectorDate {
    static constexpr double referenceDateUnixTime = 978307200.0;
    // Roughly the years 0001 to 9999; beyond them the calendar arithmetic would overflow.
    static constexpr double earliestUnixTime = -62'135'596'800.0;
    static constexpr double latestUnixTime = 253'402'300'799.0;

    double secondsSinceReferenceDate = 0;

    static ConnectorDate fromUnixTime(double unixSeconds) {
        return ConnectorDate{unixSeconds - referenceDateUnixTime};
    }
    static ConnectorDate fromSeconds(std::chrono::sys_seconds time) {
        return fromUnixTime(static_cast<double>(time.time_since_epoch().count()));
    }
    double unixTime() const { return secondsSinceReferenceDate + referenceDateUnixTime; }

    // The whole second, when the date lies within the calendar's years.
    std::optional<std::chrono::sys_seconds> calendarSeconds() const {
        const double seconds = std::floor(unixTime());
        if (!(seconds >= earliestUnixTime && seconds <= latestUnixTime)) {
            return std::nullopt;
        }
        return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    }

    auto operator<=>(const ConnectorDate&) const = default;
};

} // namespace ondrik
