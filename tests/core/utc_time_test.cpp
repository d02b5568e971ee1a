#include "core/utc_time.h"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono;

namespace {
UtcTime at(int y, unsigned m, unsigned d, int h, int mi, int s, long long us) {
    return UtcTime{sys_days{year{y} / month{m} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}
} // namespace

TEST(UtcTime, writesMillisecondsAndMicrosecondsOnlyWhenPresent) {
    EXPECT_EQ(formatIso8601(at(2026, 12, 15, 19, 21, 37, 0)), "2026-12-15T19:21:37.000Z");
    EXPECT_EQ(formatIso8601(at(2026, 12, 15, 19, 21, 37, 123000)), "2026-12-15T19:21:37.123Z");
    EXPECT_EQ(formatIso8601(at(2026, 1, 2, 3, 4, 5, 123456)), "2026-01-02T03:04:05.123456Z");
    EXPECT_EQ(formatIso8601(at(1999, 12, 31, 23, 59, 59, 1)), "1999-12-31T23:59:59.000001Z");
}

TEST(UtcTime, readsZonesFractionsAndRefusesTheRest) {
    const auto instant = at(2026, 12, 15, 18, 21, 37, 123400);
    struct Case {
        const char* text;
        std::optional<UtcTime> time;
    };
    const Case cases[] = {
        {"2026-12-15T18:21:37.1234Z", instant},
        {"2026-12-15T19:21:37.1234+01:00", instant},
        {"2026-12-15T17:51:37.1234-0030", instant},
        {"2026-12-15 18:21:37.1234", instant},
        {"2026-12-15T18:21:37Z", at(2026, 12, 15, 18, 21, 37, 0)},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-15T24:00:00Z", std::nullopt},
        {"2026-12-15T18:21:37.Z", std::nullopt},
        {"2026-12-15T18:21:37Z trailing", std::nullopt},
        {"2026-12-15", std::nullopt},
        // Only instants that are written back as they were read: years 0000 to 9999 in UTC.
        {"0000-01-01T00:00:00Z", at(0, 1, 1, 0, 0, 0, 0)},
        {"9999-12-31T23:59:59.999999Z", at(9999, 12, 31, 23, 59, 59, 999999)},
        {"0000-01-01T00:00:00+23:59", std::nullopt},
        {"9999-12-31T23:59:59-00:01", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIso8601(c.text), c.time);
    }
    const auto now = utcNow();
    EXPECT_EQ(parseIso8601(formatIso8601(now)), now);
    for (const auto& c : cases) {
        if (c.time) {
            EXPECT_EQ(parseIso8601(formatIso8601(*c.time)), c.time) << c.text;
        }
    }
}
