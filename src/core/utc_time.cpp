#include "core/utc_time.h"

#include <cstdio>
#include <ctime>

namespace kelvara {
namespace {

bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

UtcTime utcNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string formatIso8601(UtcTime time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    const auto micros = clock.subseconds().count();
    const int year = static_cast<int>(date.year());
    if (year >= 0 && year <= 9999) {
        // Every trace and event line carries a time: written digit by digit, as below.
        char text[32];
        std::size_t size = 0;
        const auto put = [&](long long value, int digits) {
            for (int i = digits - 1; i >= 0; --i) {
                text[size + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
                value /= 10;
            }
            size += static_cast<std::size_t>(digits);
        };
        const auto mark = [&](char c) { text[size++] = c; };
        put(year, 4);
        mark('-');
        put(static_cast<unsigned>(date.month()), 2);
        mark('-');
        put(static_cast<unsigned>(date.day()), 2);
        mark('T');
        put(clock.hours().count(), 2);
        mark(':');
        put(clock.minutes().count(), 2);
        mark(':');
        put(clock.seconds().count(), 2);
        mark('.');
        if (micros % 1000 == 0) {
            put(micros / 1000, 3);
        } else {
            put(micros, 6);
        }
        mark('Z');
        return std::string(text, size);
    }
    char buffer[96];
    const int written = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02lld",
                                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                      static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                                      static_cast<long>(clock.minutes().count()),
                                      static_cast<long long>(clock.seconds().count()));
    std::string text(buffer, static_cast<std::size_t>(written));
    char fraction[32];
    if (micros % 1000 == 0) {
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(micros / 1000));
    } else {
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    }
    return text + fraction + "Z";
}

std::optional<UtcTime> parseIso8601(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, d)) {
        return std::nullopt;
    }
    if (!expect(text, pos, 'T') && !expect(text, pos, 't') && !expect(text, pos, ' ')) {
        return std::nullopt;
    }
    if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, s)) {
        return std::nullopt;
    }
    long long micros = 0;
    if (expect(text, pos, '.') || expect(text, pos, ',')) {
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 6) {
                micros = micros * 10 + (text[pos] - '0');
            }
            ++digits;
            ++pos;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        for (int i = digits; i < 6; ++i) {
            micros *= 10;
        }
    }
    int offsetMinutes = 0;
    if (pos < text.size()) {
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int oh = 0, om = 0;
            if (!readDigits(text, pos, 2, oh)) {
                return std::nullopt;
            }
            expect(text, pos, ':');
            if (!readDigits(text, pos, 2, om) || oh > 23 || om > 59) {
                return std::nullopt;
            }
            offsetMinutes = sign * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    if (pos != text.size() || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    const UtcTime instant = UtcTime{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros} -
                            minutes{offsetMinutes};
    // A zone offset can move the instant out of the four-digit years that the writer writes.
    const int utcYear = static_cast<int>(year_month_day{floor<days>(instant)}.year());
    if (utcYear < 0 || utcYear > 9999) {
        return std::nullopt;
    }
    return instant;
}

std::chrono::year_month_day localToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string formatCompactUtc(UtcTime time, std::string_view separator) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
    char digits[2][32];
    std::snprintf(digits[0], sizeof digits[0], "%04d%02u%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    std::snprintf(digits[1], sizeof digits[1], "%02d%02d%02d", static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return std::string(digits[0]) + std::string(separator) + digits[1];
}

std::string formatDate(std::chrono::year_month_day date) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

} // namespace kelvara
