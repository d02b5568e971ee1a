#include "journal/capture_json_cache.h"
#include "journal/diagnostic_redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kelvara;

// Random text and JSON with a unique marker planted under every secret's name, in every form a
// secret takes in a log line; the marker must never survive redaction, whatever surrounds it.

namespace {

constexpr const char* kMarkerPrefix = "KLVMARK";

const std::vector<std::string> kSecretNames = {
    "password",
    "new_password",
    "Api-Key",
    "x-api-key",
    "X-Auth-Key",
    "apiKey",
    "client_secret",
    "secret",
    "secret-access-key",
    "AccessKeyId",
    "sessionToken",
    "idToken",
    "access_token",
    "refresh-token",
    "lease_token",
    "lease",
    "privateKeyPassword",
    "PASSWORD_CLAIM_SIGNATURE",
    "privateKeyPem",
    "passwd",
    "pwd",
    "certificate",
    "leafCertificate",
    "certificates",
    "cert",
    "proof",
    "proofHex",
    "signature",
    "signatureB64",
    "credentials",
    "Cookie",
    "Set-Cookie",
    "Session",
    "voucherCode",
    "Authorization",
    "Proxy-Authorization",
};

const std::vector<std::string> kFillers = {
    "2026-01-05T09:14:03.120Z",
    "[I]",
    "DoIP",
    "frame",
    "01",
    "AB",
    "id=3",
    "read:",
    "state=ok",
    "Bearer",
    "authorization:",
    "api_key:",
    "token=",
    "?",
    "&",
    "-----BEGIN",
    "eyJ",
    "\"",
    "'",
    "{",
    "}",
    "[",
    "]",
    ":",
    "=",
    ",",
    ";",
    "https://host/a",
    "release=1.2",
    "x",
    "password:",
    "Cookie:",
    "\xC2\xA0",
};

const std::vector<std::string> kSeparators = {" ", "\n", ", ", "; ", "\t", " | ", "\r\n"};

class Planter {
public:
    explicit Planter(std::uint32_t seed) : m_random(seed) {}

    std::string marker() { return kMarkerPrefix + std::to_string(m_count++) + "Z"; }

    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[m_random() % items.size()];
    }

    std::size_t below(std::size_t n) { return m_random() % n; }

    /// A secret in one of its forms, holding a new marker.
    std::string plantedSecret() {
        const std::string& name = pick(kSecretNames);
        const std::string m = marker();
        switch (below(14)) {
        case 0:
            return name + "=" + m;
        case 1:
            return name + ": " + m;
        case 2:
            return "\"" + name + "\": \"" + m + "\"";
        case 3:
            return "'" + name + "'='" + m + " " + marker() + "'";
        case 4:
            return name + " = " + m;
        case 5:
            return name + ":\n  " + m;
        case 6:
            return "Bearer " + m;
        case 7:
            return "eyJhbGciOiJIUzI1NiJ9.eyJ" + m + ".c2ln";
        case 8:
            return pick(std::vector<std::string>{
                       "?token=", "&X-Amz-Signature=", "?key=", "&sig=", "?code=", "&access_token="}) +
                   m;
        case 9:
            return "-----BEGIN EC PRIVATE KEY-----\n" + m + "\n-----END EC PRIVATE KEY-----";
        case 10:
            return "Authorization: Basic " + m;
        case 11:
            return "Authorization: AWS4-HMAC-SHA256 Credential=" + m +
                   "/eu-north-1/s3/aws4_request, "
                   "SignedHeaders=host, Signature=" +
                   marker();
        case 12:
            return "password: " + m + " " + marker() + " " + marker();
        default:
            return "Cookie: a=" + m + "; b=" + marker();
        }
    }

    std::string randomText() {
        std::string text;
        const std::size_t pieces = 1 + below(12);
        for (std::size_t i = 0; i < pieces; ++i) {
            if (i > 0) {
                text += pick(kSeparators);
            }
            text += below(3) == 0 ? plantedSecret() : pick(kFillers);
        }
        return text;
    }

    Json randomJson(int depth) {
        switch (depth > 3 ? below(2) : below(5)) {
        case 0:
            return randomText();
        case 1:
            return static_cast<std::int64_t>(below(1000));
        case 2: {
            Json array = Json::array();
            for (std::size_t i = below(4); i-- > 0;) {
                array.push_back(randomJson(depth + 1));
            }
            return array;
        }
        default: {
            Json object = Json::object();
            for (std::size_t i = below(5); i-- > 0;) {
                if (below(2) == 0) {
                    // Whatever stands under a secret's name: a text, a list or a map holding markers.
                    object[pick(kSecretNames)] = below(2) == 0 ? Json(marker())
                                                               : Json::array({marker(), randomJson(depth + 1)});
                } else {
                    object["field" + std::to_string(i)] = randomJson(depth + 1);
                }
            }
            return object;
        }
        }
    }

private:
    std::mt19937 m_random;
    std::size_t m_count = 0;
};

} // namespace

TEST(RedactionProperty, noPlantedMarkerSurvivesInTextJsonOrTheCachedWriter) {
    Planter planter(20260105);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = planter.randomText();
        const std::string redacted = redactDiagnosticText(text);
        ASSERT_EQ(redacted.find(kMarkerPrefix), std::string::npos) << "text: " << text << "\nredacted: " << redacted;

        const Json value = planter.randomJson(0);
        const std::string json = diagnosticJson(value);
        ASSERT_EQ(json.find(kMarkerPrefix), std::string::npos) << "value: " << value.dump() << "\nwritten: " << json;
        const std::string copy = redactDiagnosticValue(value).dump();
        ASSERT_EQ(copy.find(kMarkerPrefix), std::string::npos) << "value: " << value.dump() << "\ncopy: " << copy;
        const std::string document = redactDiagnosticText(value.dump());
        ASSERT_EQ(document.find(kMarkerPrefix), std::string::npos) << "document: " << value.dump();

        // The cached writer, first fresh and then reusing what did not change.
        Json capture = Json{{"status", "Reading"}, {"data", value}, {"responses", Json::array({value, text})}};
        CaptureJsonCache cache;
        for (int step = 0; step < 2; ++step) {
            const std::string cached = cache.dump(capture);
            ASSERT_EQ(cached, diagnosticJson(capture));
            ASSERT_EQ(cached.find(kMarkerPrefix), std::string::npos) << "capture: " << capture.dump();
            capture["responses"].push_back(planter.randomText());
        }
    }
}

TEST(RedactionProperty, deepValuesAreReplacedNotWalked) {
    Json deep = Json::array({"password=" + std::string(kMarkerPrefix)});
    for (int i = 0; i < 50'000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    Json capture = Json::object();
    capture["deep"] = std::move(deep); // a copy would recurse
    const std::string written = diagnosticJson(capture);
    EXPECT_NE(written.find("[REDACTED DEEP VALUE]"), std::string::npos);
    EXPECT_EQ(written.find(kMarkerPrefix), std::string::npos);
    EXPECT_EQ(CaptureJsonCache().dump(capture), written);
    EXPECT_EQ(redactDiagnosticValue(capture).dump(), written);
}
