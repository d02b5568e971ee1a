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

} // namespace
} // namespace kelvara
