#include "cloud/diagnostic_queue_fixture.h"
#include "cloud/diagnostic_upload_log.h"
#include "cloud/aws/s3_client.h"
#include "core/atomic_file.h"
#include "journal/diagnostic_id.h"
#include "kit/run_sync.h"
#include "kit/thrown_text.h"
#include "kelvara_build_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

using namespace kelvara;
using namespace kelvara::test;

namespace {

constexpr const char* kId = "KLV-TEST-1767225600000-0123456789abcdef01234567";

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

/// One artifact of every body rule, with the cases each rule must get right.
void writeArtifacts(const std::filesystem::path& scans) {
    std::filesystem::create_directories(scans);
    writeBytes(scans / (std::string(kId) + ".log"),
               "Kelvara desktop DoIP diagnostic log\n12:00:01 TX 22 F1 90\n12:00:01 RX 62 F1 90 59 56 31");
    writeBytes(
        scans / (std::string(kId) + ".json"),
        R"({"schemaVersion":2,"vin":"YV1XZK9V0RA000001","apiKey":"k-123","responses":[{"did":"F190"}],)"
        R"("application_context":"12:00 [I] Report requested Authorization: Bearer abc.def.ghi\n12:01 [I] done"})");
    writeBytes(scans / (std::string(kId) + ".events.jsonl"),
               "{\"event\":\"trace\",\"data\":\"dropped\"}\n"
               "{\"event\":\"uds_response\",\"data\":{\"did\":\"F190\"}}\r\n"
               "{\"event\":\"attempt_fin\r"
               "[1,2,3]\n"
               "42\n");
    writeBytes(scans / (std::string(kId) + ".raw.json"), R"({"application_context":"","status":"complete"})");
    writeBytes(scans / (std::string(kId) + ".report.json"), "{\"certificate\": \"KLV-1\", token=secret-token-value");
}

Json handMadeManifest() {
    Json files = Json::array();
    for (const char* suffix : {"log", "json", "events.jsonl", "raw.json", "report.json"}) {
        files.push_back(std::string(kId) + "." + suffix);
    }
    return Json{{"test_id", kId},
                {"owner_email", DiagnosticQueueFixture::kEmail},
                {"company_name", DiagnosticQueueFixture::kCompany},
                {"kind", "test"},
                {"brand", "Volvo"},
                {"model", "EX30"},
                {"created_at", "2026-01-05T09:14:03.120Z"},
                {"state", "pending"},
                {"attempts", 0},
                {"content_revision", 1},
                {"filename_vin", "YV1XZK9V0RA000001"},
                {"files", files}};
}

std::string golden() {
    return readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / "tests/cloud/golden/single_log_v1.log");
}

} // namespace

TEST(CombinedLog, isByteExactAgainstItsGoldenFile) {
    DiagnosticQueueFixture f;
    writeArtifacts(f.support.path() / "scans");
    std::filesystem::create_directories(f.queueFolder());
    writeFileAtomically(f.queueFolder() / (std::string(kId) + ".json"), dumpCompact(handMadeManifest()));
    runSync(f.makeQueue()->flush());
    ASSERT_EQ(f.storage->stored.size(), 1u);
    const std::string staged = f.storage->stored[0].bytes.toStdString();
    if (const char* out = std::getenv("KELVARA_WRITE_GOLDEN")) {
        writeBytes(out, staged);
    }
    EXPECT_EQ(staged, golden());
    EXPECT_EQ(f.manifest(kId)["state"], "uploaded");
}

TEST(CombinedLog, eventsThatAreNotUtf8FailTheStaging) {
    EXPECT_EQ(thrownText([] { (void)combinedLogSection("events.jsonl", QByteArray("{\"a\":\"\xff\"}\n")); }),
              "FormatException: The diagnostic events file is not valid UTF-8.");
}

TEST(RemoteBase, segmentsAndTheUtcTimeStamp) {
    struct Case {
        const char* name;
        Json company;
        const char* createdAt;
        const char* expected;
    };
    const Case cases[] = {
        {"none", nullptr, "2026-01-05T09:14:03.120Z", "Unknown"},
        {"blanks only", "   ", "2026-01-05T09:14:03.120Z", "Unknown"},
        {"blanks kept around a letter", " x ", "2026-01-05T09:14:03.120Z", "_x_"},
        {"slash", "North Garage/Oslo", "2026-01-05T09:14:03.120Z", "North_Garage_Oslo"},
        {"backslash and control", "A\\B\tC", "2026-01-05T09:14:03.120Z", "A_B_C"},
        {"two dots", "a..b", "2026-01-05T09:14:03.120Z", "a_b"},
        {"three dots", "a...b", "2026-01-05T09:14:03.120Z", "a_.b"},
        {"a lone dot", ".", "2026-01-05T09:14:03.120Z", "_"},
        {"a lone pair of dots", "..", "2026-01-05T09:14:03.120Z", "_"},
        {"three dots alone", "...", "2026-01-05T09:14:03.120Z", "_."},
        {"a number", 42, "2026-01-05T09:14:03.120Z", "42"},
        {"delete",
         "A\x7f"
         "B",
         "2026-01-05T09:14:03.120Z", "A_B"},
        {"a dot and a letter", ".A", "2026-01-05T09:14:03.120Z", "_A"},
        {"a dot and a digit", ".1", "2026-01-05T09:14:03.120Z", "_1"},
        {"a dot and a two-byte character", ".\u00e4", "2026-01-05T09:14:03.120Z", "_\u00e4"},
        {"a dot and a four-byte character", ".\U0001F600", "2026-01-05T09:14:03.120Z", "_\U0001F600"},
        {"a dot and a blank", ". ", "2026-01-05T09:14:03.120Z", "__"},
        {"a dot and two letters", ".AB", "2026-01-05T09:14:03.120Z", ".AB"},
        {"a letter and a dot", "A.", "2026-01-05T09:14:03.120Z", "A."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json manifest = handMadeManifest();
        manifest["company_name"] = c.company;
        EXPECT_EQ(DiagnosticUploadService::remoteBase(manifest),
                  std::string(c.expected) + "/logs/Volvo_EX30_YV1XZK9V0RA000001_20260105091403_desktop_doip_" + kId);
    }
}

TEST(RemoteBase, everySegmentFormIsSentAsWrittenAndHoldsNoControlCharacter) {
    // Every text of up to four pieces of this alphabet, as a company name: the key's one free
    // segment between slashes, which the HTTP client must send as the key writes it.
    const std::vector<std::string> alphabet = {".",      "A",          "_", " ",  "~",  "%",
                                               "\u00e4", "\U0001F600", "/", "\\", "\t", "\x7f"};
    std::vector<std::string> forms = {""};
    std::vector<std::string> all;
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> longer;
        for (const auto& form : forms) {
            for (const auto& piece : alphabet) {
                longer.push_back(form + piece);
            }
        }
        forms = std::move(longer);
        all.insert(all.end(), forms.begin(), forms.end());
    }
    const auto http = makeHttpClientFactory()();
    const S3Client storage(http, {"kelvara-diagnostics", "eu-north-1"});
    for (const auto& company : all) {
        const Json value = company;
        const std::string segment = diagnosticKeySegment(&value);
        SCOPED_TRACE("'" + company + "' gives '" + segment + "'");
        EXPECT_EQ(std::count_if(segment.begin(), segment.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }),
                  0);
        ASSERT_EQ(segment.find('/'), std::string::npos);
        const std::string url = storage.objectUrl("protected/eu-north-1:5f0c/" + segment + "/logs/x.log");
        const QUrl sent(QString::fromStdString(url), QUrl::StrictMode);
        ASSERT_EQ(requestPathAsSent(sent), sent.path(QUrl::FullyEncoded).toStdString());
    }
}

TEST(RemoteBase, longSegmentsAreCutAtACharacterBoundary) {
    const std::size_t limit = kMaxKeySegmentBytes;
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) {
            text += piece;
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string company;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII at the limit", std::string(limit, 'a'), std::string(limit, 'a')},
        {"ASCII one over", std::string(limit + 1, 'a'), std::string(limit, 'a')},
        {"two-byte characters at the limit", repeated("\u00e9", limit / 2), repeated("\u00e9", limit / 2)},
        {"two-byte character across the limit", "x" + repeated("\u00e9", limit / 2),
         "x" + repeated("\u00e9", limit / 2 - 1)},
        {"three-byte character across the limit", "abc" + repeated("\u20ac", limit / 3),
         "abc" + repeated("\u20ac", limit / 3 - 1)},
        {"four-byte characters at the limit", repeated("\U0001F600", limit / 4), repeated("\U0001F600", limit / 4)},
        {"four-byte character across the limit", "abc" + repeated("\U0001F600", limit / 4),
         "abc" + repeated("\U0001F600", limit / 4 - 1)},
        {"dots cut after their replacement", repeated("..", limit + 10), std::string(limit, '_')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json manifest = handMadeManifest();
        manifest["company_name"] = c.company;
        EXPECT_EQ(DiagnosticUploadService::remoteBase(manifest),
                  c.expected + "/logs/Volvo_EX30_YV1XZK9V0RA000001_20260105091403_desktop_doip_" + kId);
    }

    // Every outside text at its longest, under the longest identity id, still gives a key S3 takes.
    Json manifest = handMadeManifest();
    for (const char* key : {"company_name", "brand", "model", "filename_vin"}) {
        manifest[key] = repeated("\U0001F600", 1000);
    }
    manifest["test_id"] = newDiagnosticId("SUPPORT");
    const std::string identityId = "eu-central-1:" + std::string(55 - 13, 'f');
    EXPECT_LE(("protected/" + identityId + "/" + DiagnosticUploadService::remoteBase(manifest) + ".log").size(), 1024u);
}

TEST(RemoteBase, convertsToUtcAndFallsBackToTheVin) {
    Json manifest = handMadeManifest();
    manifest["created_at"] = "2026-01-05T09:14:03.120+01:00";
    manifest["filename_vin"] = nullptr;
    manifest["vin"] = "WDD 123";
    manifest.erase("model");
    EXPECT_EQ(DiagnosticUploadService::remoteBase(manifest),
              std::string("North_Garage_Oslo/logs/Volvo_Unknown_WDD_123_20260105081403_desktop_doip_") + kId);

    manifest["created_at"] = "5 January";
    EXPECT_EQ(thrownText([&] { (void)DiagnosticUploadService::remoteBase(manifest); }),
              "FormatException: The diagnostic record's created_at is not an ISO-8601 time.");
}
