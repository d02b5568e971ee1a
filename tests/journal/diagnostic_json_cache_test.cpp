#include "core/held_secrets.h"
#include "journal/capture_json_cache.h"
#include "journal/diagnostic_redaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
        EXPECT_EQ(diagnosticJson(value), libraryText(value))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

TEST(CaptureJsonCache, givesTheFullTextAfterEveryChange) {
    // Each step changes the object the way a growing capture changes; steps that look equal to
    // `==` but are written differently (1 and 1.0, 0.0 and -0.0) must not reuse the old text.
    using Step = void (*)(Json&);
    const Step steps[] = {
        [](Json& v) {
            v["profile"] = Json{{"id", "p"}, {"password", "x"}};
        },
        [](Json& v) { v["responses"] = Json::array(); },
        [](Json& v) {
            v["responses"].push_back(Json{{"did", "F190"}, {"value", 1}});
        },
        [](Json& v) {
            v["responses"].push_back(Json{{"did", "F191"}, {"value", 0.0}});
        },
        [](Json& v) { v["responses"][0]["value"] = 1.0; },
        [](Json& v) { v["responses"][1]["value"] = -0.0; },
        [](Json& v) {
            v["decoded"] = Json{{"SOH", 97.5}, {"cells", Json::array({3.91, 3.9})}};
        },
        [](Json& v) { v["decoded"]["cells"][1] = 3.92; },
        [](Json& v) { v["decoded"]["SOC"] = 80; },
        [](Json& v) { v["decoded"]["access_token"] = "secret"; },
        [](Json& v) {
            v["decoded"]["access_token"] = Json{{"nested", "still secret"}};
        },
        [](Json& v) { v["decoded"].erase("SOH"); },
        [](Json& v) {
            v["decoded"] = Json{{"SOC", 80}, {"cells", Json::array({3.91, 3.92})}};
        },
        [](Json& v) {
            v["decoded"] = Json::array({Json{{"SOC", 80}}});
        },
        [](Json& v) { v["decoded"] = Json::object(); },
        [](Json& v) { v["count"] = 1; },
        [](Json& v) { v["count"] = 1.0; },
        [](Json& v) { v["count"] = 1U; },
        [](Json& v) { v["responses"].erase(v["responses"].begin()); },
        [](Json& v) { v["responses"] = "no longer a list"; },
        [](Json& v) { v.erase("profile"); },
        [](Json& v) {
            v["profile"] = Json{{"id", "p"}, {"password", "x"}};
        },
        [](Json& v) { v["password=abc"] = 1; },
        [](Json& v) {
            v["password=abc"] = Json{{"text", "token=t"}};
        },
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
        [](Json& v) {
            v = Json::array({1, 2});
        },
        [](Json& v) {
            v = Json{{"token", "t"}, {"text", "Bearer abc"}};
        },
    };
    CaptureJsonCache cache;
    Json value = Json::object();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i](value);
        EXPECT_EQ(cache.dump(value), diagnosticJson(value)) << "after step " << i;
        EXPECT_EQ(cache.dump(value), diagnosticJson(value)) << "again after step " << i;
    }
}

TEST(CaptureJsonCache, writesLentMembersInPlaceOfTheObjectsOwn) {
    Json responses = Json::array();
    Json decoded = Json::object();
    const CaptureLoan loans[] = {{"responses", responses}, {"decoded", decoded}};
    // The object's own values of lent keys are stale placeholders; only their places count.
    Json capture = Json{{"status", "recording"}, {"responses", Json::array()}, {"decoded", nullptr}, {"count", 0}};
    const auto expected = [&] {
        Json merged = capture;
        merged["responses"] = responses;
        merged["decoded"] = decoded;
        return diagnosticJson(merged);
    };
    CaptureJsonCache cache;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        responses.push_back(Json{{"did", "F19" + std::to_string(i)}, {"uds", "62 F1 90"}, {"password", "x"}});
        decoded["field " + std::to_string(i % 3)] = i;
        if (i == 3) {
            responses[1]["decoding"] = Json{{"token", "t"}, {"value", 1}};
        }
        capture["count"] = i;
        EXPECT_EQ(cache.dump(capture, loans), expected());
    }
    EXPECT_EQ(cache.dump(capture), diagnosticJson(capture)) << "without the loans the own values count again";
}

TEST(CaptureJsonCache, trustsOnlyTheLoanThatVouchedForItsElements) {
    Json responses = Json::array();
    Json capture = Json{{"status", "recording"}, {"responses", nullptr}};
    const auto expected = [&] {
        Json merged = capture;
        merged["responses"] = responses;
        return diagnosticJson(merged);
    };
    CaptureJsonCache cache;
    std::size_t lent = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        responses.push_back(Json{{"did", "F19" + std::to_string(i)}, {"password", "x"}});
        std::size_t unchanged = lent;
        if (i == 3) {
            responses[1]["decoding"] = Json{{"token", "t"}};
            unchanged = 1;
        }
        const CaptureLoan loans[] = {{"responses", responses, unchanged}};
        EXPECT_EQ(cache.dump(capture, loans), expected());
        lent = responses.size();
    }
    // A write of the object's own members in between: the next loan's word is about values
    // this cache no longer holds.
    capture["responses"] = Json::array({Json{{"did", "own"}}});
    EXPECT_EQ(cache.dump(capture), diagnosticJson(capture));
    const CaptureLoan loans[] = {{"responses", responses, lent}};
    EXPECT_EQ(cache.dump(capture, loans), expected());
}

TEST(CaptureJsonCache, writesNewElementsFromTheOwnersTextsOnlyWhereTheyHold) {
    // The owner's texts are written at depth 0; in the capture an element stands two deep, so
    // one nesting close to the limit is written differently there and must be made afresh.
    Json deep = 1;
    for (std::size_t i = 0; i + 1 < kJsonMaxDepth; ++i) {
        deep = Json::array({deep});
    }
    const Json records[] = {Json{{"did", "F190"}, {"password", "x"}}, Json{{"did", "F191"}}, deep,
                            Json{{"did", "F192"}, {"uds", "62 F1 92"}}};
    Json responses = Json::array();
    std::vector<std::string> texts;
    Json capture = Json{{"status", "recording"}, {"responses", nullptr}};
    CaptureJsonCache cache;
    for (std::size_t i = 0; i < std::size(records); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        responses.push_back(records[i]);
        // The second has no text of its owner.
        texts.push_back(i == 1 ? std::string() : diagnosticJson(records[i]));
        const CaptureLoan loans[] = {{"responses", responses, i, nullptr, texts}};
        Json merged = capture;
        merged["responses"] = responses;
        EXPECT_EQ(cache.dump(capture, loans), diagnosticJson(merged));
    }
}

TEST(CaptureJsonCache, vouchesForAnObjectsMembersOnlyWhereTheyStayInPlace) {
    Json profile = Json{{"id", "p"}, {"requests", Json::array({1, 2})}, {"apiKey", "k"}};
    Json capture = Json{{"profile", nullptr}};
    CaptureJsonCache cache;
    const auto written = [&](std::size_t unchanged) {
        const CaptureLoan loans[] = {{"profile", profile, unchanged}};
        return cache.dump(capture, loans);
    };
    const auto expected = [&] { return diagnosticJson(Json{{"profile", profile}}); };
    EXPECT_EQ(written(0), expected());
    // A member put in front moves every other one: none of them is where it was.
    Json moved = Json{{"first", "token=t"}};
    moved.update(profile);
    profile = moved;
    EXPECT_EQ(written(3), expected());
    profile["more"] = 1;
    EXPECT_EQ(written(4), expected());
}

TEST(CaptureJsonCache, writesTheKeysThatEarlierCachesMetAsTheirOwn) {
    // Key texts are kept for the process: a new cache must write keys that an earlier one met
    // exactly as it writes keys nobody met, secrets and keys that redaction changes included.
    const Json first = Json{{"status", "recording"},
                            {"password=abc", 1},
                            {"password=xyz", 2},
                            {"access_token", "t"},
                            {"decoded", Json{{"SOC", 80}, {"token=1", "a"}, {"token=2", "b"}}}};
    const Json second = Json{{"decoded", Json{{"token=2", "c"}, {"SOC", 81}}},
                             {"password=xyz", 3},
                             {"access_token", Json{{"nested", "secret"}}},
                             {"status", "complete"}};
    CaptureJsonCache earlier;
    EXPECT_EQ(earlier.dump(first), diagnosticJson(first));
    CaptureJsonCache later;
    EXPECT_EQ(later.dump(second), diagnosticJson(second));
    EXPECT_EQ(later.dump(first), diagnosticJson(first));
}

TEST(QuotedRedactedText, isTheJsonStringTheLibraryWrites) {
    const std::string texts[] = {
        "",
        "2026-01-05T09:14:03.120Z TCP TX 02 FD 80 01",
        "quote \" and backslash \\",
        "tab \t line\n control \x01 delete \x7f",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        std::string("broken \xFF\xFE x \xC3"),
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(quotedRedactedText(text), Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
    }
}

// A text kept to be written again was redacted with the secrets held when it was made: once a
// secret is registered, each cache writes none of it in clear, just as the value is redacted now.
TEST(RedactionCaches, redactAgainWhatTheyKeptOnceANewSecretIsHeld) {
    const std::string secret = "KLV-late-9c41e7";
    const Json record = Json{{"note", "answer " + secret}};
    const Json keyed = Json{{"key " + secret, 1}};
    const Json capture = Json{{"key " + secret, 1}, {"records", Json::array({record})}};
    // Made before the secret is held, as an owner keeps the texts it lends.
    const std::uint64_t madeAt = heldSecretGeneration();
    const std::vector<std::string> ownerTexts = {diagnosticJson(record)};
    CaptureJsonCache kept;
    CaptureJsonCache lent;
    const CaptureLoan loans[] = {{"records", capture["records"], 0, nullptr, ownerTexts, madeAt}};
    struct Case {
        const char* name;
        const Json& value;
        std::function<std::string()> write;
    };
    const Case cases[] = {
        {"the process's key texts", keyed, [&] { return diagnosticJson(keyed); }},
        {"a capture's kept members", capture, [&] { return kept.dump(capture); }},
        {"a capture's lent texts", capture, [&] { return lent.dump(capture, loans); }},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.write().find(secret), std::string::npos) << c.name << ": not held yet";
    }
    const HeldSecret held(secret);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = c.write();
        EXPECT_EQ(written.find(secret), std::string::npos) << written;
        EXPECT_EQ(written, libraryText(c.value));
    }
}
