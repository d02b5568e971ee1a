#include "models/input_rules.h"

#include "core/text.h"
#include "models/mercedes_model_alias.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelvara {
std::string comparableName(std::string_view text) {
    std::string lower = toLowerAscii(text);
    std::string result;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (lower.compare(i, 2, "\xC3\xA9") == 0 || lower.compare(i, 2, "\xC3\x89") == 0) {
            result.push_back('e');
            ++i;
        } else if ((lower[i] >= 'a' && lower[i] <= 'z') || (lower[i] >= '0' && lower[i] <= '9')) {
            result.push_back(lower[i]);
        }
    }
    return result;
}

std::optional<double> finiteNumber(std::string_view text) {
    std::string number = trimmed(text);
    std::replace(number.begin(), number.end(), ',', '.');
    if (number.starts_with('+')) {
        number.erase(0, 1);
    }
    double value = 0;
    const char* end = number.data() + number.size();
    // from_chars reads plain decimal and exponent forms only (no hexadecimal floats); it also
    // reads "nan" and "inf", which the finiteness check refuses.
    const auto [ptr, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
    if (number.empty() || error != std::errc() || ptr != end || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value == 0 ? 0.0 : value;
}

bool validBatteryCapacities(std::string_view gross, std::string_view net) {
    const auto grossValue = finiteNumber(gross);
    const auto netValue = finiteNumber(net);
    return grossValue && netValue && *grossValue > 0 && *netValue > 0 && *grossValue >= *netValue;
}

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

std::optional<std::string> matchSupportedModel(std::string_view typed, const std::vector<std::string>& supported) {
    if (auto alias = mercedesModelAlias(typed);
        alias && std::find(supported.begin(), supported.end(), *alias) != supported.end()) {
        return alias;
    }
    const std::string wanted = comparableName(typed);
    for (const auto& name : supported) {
        if (comparableName(name) == wanted) {
            return name;
        }
    }
    const std::string* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& name : supported) {
        const std::string normal = comparableName(name);
        if (wanted.starts_with(normal) && (!best || normal.size() > bestLength)) {
            best = &name;
            bestLength = normal.size();
        }
    }
    return best ? std::optional<std::string>(*best) : std::nullopt;
}

bool isConfirmedBatteryElectric(std::string_view fuel) {
    std::string letters;
    for (const char c : toLowerAscii(fuel)) {
        if (c >= 'a' && c <= 'z') {
            letters.push_back(c);
        }
    }
    static constexpr std::string_view kCombustion[] = {"hybrid", "diesel",  "petrol", "gasoline",
                                                       "bensin", "benzine", "benzin", "lpg"};
    static constexpr std::string_view kElectric[] = {"electric",
                                                     "electricity",
                                                     "bev",
                                                     "batteryelectric",
                                                     "batteryelectricvehicle",
                                                     "batteryelectricvehiclebev",
                                                     "elektrisk",
                                                     "elektricitet",
                                                     "elektrisch",
                                                     "electrique",
                                                     "el"};
    if (std::any_of(std::begin(kCombustion), std::end(kCombustion),
                    [&](std::string_view word) { return letters.find(word) != std::string::npos; })) {
        return false;
    }
    return std::find(std::begin(kElectric), std::end(kElectric), letters) != std::end(kElectric);
}

} // namespace kelvara
