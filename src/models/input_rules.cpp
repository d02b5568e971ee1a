#include "models/input_rules.h"

#include <algorithm>

namespace kelvara {

bool validManufactureDate(std::string_view text, std::chrono::year_month_day today) {
    using namespace std::chrono;
    const auto digitsAt = [&](std::size_t from, std::size_t count) {
        return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(from + count),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digitsAt(0, 4) || !digitsAt(5, 2) ||
        !digitsAt(8, 2)) {
        return false;
    }
    const auto number = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // A date that does not exist (the 30th of February) is refused rather than rolled over.
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    return date.ok() && date.year() >= year{1990} && sys_days{date} <= sys_days{today};
}

} // namespace kelvara
