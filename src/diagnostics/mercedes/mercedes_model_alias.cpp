#include "diagnostics/mercedes/mercedes_model_alias.h"

#include "core/text.h"

#include <array>
#include <regex>

namespace kelvara {

std::optional<std::string> mercedesModelAlias(std::string_view model) {
    const std::string text = toUpperAscii(trimmed(model));
    // "C-Klasse", "C Class" and the three-digit names such as "C300" all mean the C-Class.
    static const std::regex cClass(R"(^C[\s-]*(?:CLASS|KLASS(?:E)?)(?:\b|\s)|^C\s*\d{3}\b)");
    if (std::regex_search(text, cClass)) {
        return "C-Class";
    }
    // A family name must end at a word boundary or run into the model number ("GLC43").
    static const std::array<std::pair<const char*, std::regex>, 4> families{{
        {"CLA", std::regex(R"(^CLA(?:\b|\s|[0-9]))")},
        {"GLA", std::regex(R"(^GLA(?:\b|\s|[0-9]))")},
        {"GLB", std::regex(R"(^GLB(?:\b|\s|[0-9]))")},
        {"GLC", std::regex(R"(^GLC(?:\b|\s|[0-9]))")},
    }};
    for (const auto& [name, pattern] : families) {
        if (std::regex_search(text, pattern)) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

} // namespace kelvara
