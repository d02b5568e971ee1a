#include "journal/diagnostic_redaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kelvara;

namespace {

/// The compact text of the redacted value as the library writes it: what `diagnosticJson`
/// must give, byte for byte.
std::string libraryText(const Json& value) {
    return redactDiagnosticValue(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

TEST(DiagnosticJson, writesWhatTheLibraryWritesForTheRedactedValue) {
    const Json values[] = {
        Json::object(),
        Json::array(),
        Json{{"empty", Json::object()}, {"list", Json::array()}, {"null", nullptr}},
        Json{{"password", Json{{"nested", 1}}}, {"Api-Key", Json::array({1, 2})}},
        Json{{"numbers", Json::array({0, -1, 1.0, -0.0, 1e300, 2.5e-10, 18446744073709551615ULL})}},
        Json{{"not finite", Json::array({std::nan(""), INFINITY, -INFINITY})}},
        Json{{"escapes", "quote \" backslash \\ tab \t line\n control \x01 delete \x7f"}},
        Json{{"utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"broken", std::string("\xFF\xFE x \xC3")}},
        Json{{"key \"quoted\"\n", "value"}, {std::string("\xFF"), "bad key"}},
        Json{{"text", "token=abc and Bearer xyz"}, {"document", R"({"secret":"s","n":1.0})"}},
    };
    for (const Json& value : values) {
        EXPECT_EQ(diagnosticJson(value), libraryText(value)) << value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

TEST(DiagnosticJsonCache, givesTheFullTextAfterEveryChange) {
    // Each step changes the object the way a growing capture changes; steps that look equal to
    // `==` but are written differently (1 and 1.0, 0.0 and -0.0) must not reuse the old text.
    using Step = void (*)(Json&);
    const Step steps[] = {
        [](Json& v) { v["profile"] = Json{{"id", "p"}, {"password", "x"}}; },
        [](Json& v) { v["responses"] = Json::array(); },
        [](Json& v) { v["responses"].push_back(Json{{"did", "F190"}, {"value", 1}}); },
        [](Json& v) { v["responses"].push_back(Json{{"did", "F191"}, {"value", 0.0}}); },
        [](Json& v) { v["responses"][0]["value"] = 1.0; },
        [](Json& v) { v["responses"][1]["value"] = -0.0; },
        [](Json& v) { v["count"] = 1; },
        [](Json& v) { v["count"] = 1.0; },
        [](Json& v) { v["count"] = 1U; },
        [](Json& v) { v["responses"].erase(v["responses"].begin()); },
        [](Json& v) { v["responses"] = "no longer a list"; },
        [](Json& v) { v.erase("profile"); },
        [](Json& v) { v["profile"] = Json{{"id", "p"}, {"password", "x"}}; },
        [](Json& v) { v[""] = nullptr; },
        [](Json& v) { v[""] = Json::array({nullptr}); },
        [](Json& v) {
            Json reversed = Json::object();
            for (auto it = v.rbegin(); it != v.rend(); ++it) {
                reversed[it.key()] = it.value();
            }
            v = reversed;
        },
        [](Json& v) { v = Json::object(); },
        [](Json& v) { v = Json::array({1, 2}); },
        [](Json& v) { v = Json{{"token", "t"}, {"text", "Bearer abc"}}; },
    };
    DiagnosticJsonCache cache;
    Json value = Json::object();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i](value);
        EXPECT_EQ(cache.dump(value), diagnosticJson(value)) << "after step " << i;
        EXPECT_EQ(cache.dump(value), diagnosticJson(value)) << "again after step " << i;
    }
}
