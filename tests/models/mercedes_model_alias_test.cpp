#include "models/mercedes_model_alias.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(MercedesModelAlias, mapsTypedNamesToSupportedFamilies) {
    struct Case {
        const char* typed;
        std::optional<std::string> family;
    };
    const Case cases[] = {
        {"  c-klasse amg  ", "C-Class"},
        {"C300", "C-Class"},
        {"C 220 d", "C-Class"},
        {"C-Class", "C-Class"},
        {"c class estate", "C-Class"},
        {"CKLASS", "C-Class"},
        {"C3000", std::nullopt},
        {"CLA 250", "CLA"},
        {"cla", "CLA"},
        {"CLASSIC", std::nullopt},
        {"GLC43", "GLC"},
        {"GLC 300e", "GLC"},
        {"GLB", "GLB"},
        {"GLA", "GLA"},
        {"GLA-Class", "GLA"},
        {"GLE 350", std::nullopt},
        {"CLS", std::nullopt},
        {"EQA", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"AMG GLC", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(mercedesModelAlias(c.typed), c.family);
    }
}

TEST(MercedesModelAlias, aLongTextIsReadWithoutExhaustingTheStack) {
    constexpr std::size_t kLong = 1'000'000;
    struct Case {
        const char* name;
        std::string typed;
        std::optional<std::string> family;
    };
    const Case cases[] = {
        {"separators before the class word", "C" + std::string(kLong, '-') + " KLASSE", "C-Class"},
        {"blanks before a model number", "C" + std::string(kLong, ' ') + "200", "C-Class"},
        {"blanks and nothing after", "C" + std::string(kLong, ' ') + "x", std::nullopt},
        {"a long number", "C " + std::string(kLong, '2'), std::nullopt},
        {"a family and a long tail", "GLC " + std::string(kLong, 'x'), "GLC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mercedesModelAlias(c.typed), c.family);
    }
}

} // namespace
} // namespace kelvara
