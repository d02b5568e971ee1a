#include "models/mercedes_model_alias.h"

#include "core/text.h"

#include <regex>

namespace kelvara {

std::optional<std::string> mercedesModelAlias(std::string_view text) {
    const std::string model = toUpperAscii(trimmed(text));
    static const std::regex cClass(R"(^C[\s-]*(?:CLASS|KLASS(?:E)?)(?:\b|\s)|^C\s*\d{3}\b)");
    if (std::regex_search(model, cClass)) {
        return "C-Class";
    }
    static const std::pair<const char*, std::regex> families[] = {
        {"CLA", std::regex(R"(^CLA(?:\b|\s|[0-9]))")},
        {"GLA", std::regex(R"(^GLA(?:\b|\s|[0-9]))")},
        {"GLB", std::regex(R"(^GLB(?:\b|\s|[0-9]))")},
        {"GLC", std::regex(R"(^GLC(?:\b|\s|[0-9]))")},
    };
    for (const auto& [family, pattern] : families) {
        if (std::regex_search(model, pattern)) {
            return family;
        }
    }
    return std::nullopt;
}

} // namespace kelvara
