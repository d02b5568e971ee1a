/*
 * Tests the logging service, its diagnostic record ids and the application identity, each against
 * a temporary support folder or a small filesystem. The fixture points the support folder at a
 * temp directory and initializes the logger before each test. Most tests then write entries and
 * read the log file or the in-memory list back. Together they check the file layout, redaction,
 * rotation, memory limits, storage errors, owner-bound scopes and full-disk writes.
 */
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "journal/app_identity.h"
#include "journal/diagnostic_id.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "kit/file_lines.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace kelvara;
using kelvara::test::fileLines;
using kelvara::test::runSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Counts UTF-8 code points by skipping continuation bytes.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx. For "é" (0xC3 0xA9), 0xC3 counts and 0xA9
        // does not, so the count is 1.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

const DiagnosticOwner kOwnerA{"tech@workshop.example", "Workshop One", "Germany"};
const DiagnosticOwner kOwnerB{"other@garage.example", "Garage Two", "France"};

class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The override must be in place before initialize, or the log would open in the real
        // support folder; TearDown clears it so it does not reach later tests.
        overrideApplicationSupportFolder(m_dir.path());
        runSync(m_logger.initialize());
    }
    void TearDown() override { clearApplicationSupportFolderOverride(); }

    std::filesystem::path logFile() const { return *m_logger.appLogFile(); }
    std::string lastFileLine() const { return fileLines(logFile()).back(); }

    /// Writes an I line whose whole entry is `characters` long (the time's length varies with
    /// its microseconds, so it retries until the entry has the planned length).
    std::string writeEntryOfLength(std::size_t characters, const std::string& fill) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The five extra characters are the " [I] " between the timestamp and the message, as
            // in the entry format checked in the first test.
            const std::size_t prefix = characterCount(formatIso8601(utcNow())) + 5;
            std::string message;
            // With the two-byte "é" fill each append adds one character, so the message lands
            // exactly on the target; with "x" likewise.
            while (characterCount(message) + prefix < characters) {
                message += fill;
            }
            m_logger.write(LogLevel::info, message);
            const std::string entry = lastFileLine();
            // The timestamp may carry three or six fraction digits, so a write can miss the
            // planned length and is retried.
            if (characterCount(entry) == characters) {
                return entry;
            }
        }
        ADD_FAILURE() << "no entry of " << characters << " characters";
        return {};
    }

    test::TempDir m_dir;
    LoggerService m_logger;
};

} // namespace

TEST_F(LoggerFixture, initializeStartsTheAnonymousLogWithHeaderAndIdentity) {
    // Before any owner is bound, entries go to the anonymous scope's app.log.
    EXPECT_EQ(logFile(), m_dir.path() / "logs" / "anonymous" / "app.log");
    EXPECT_EQ(m_logger.supportDirectory(), m_dir.path());
    const auto lines = fileLines(logFile());
    // A fresh log holds exactly three lines: the header, the identity JSON and the start entry.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Kelvara desktop DoIP usage log");
    EXPECT_EQ(lines[1], diagnosticJson(m_logger.identity().toJson()));
    const Json identity = Json::parse(lines[1]);
    EXPECT_EQ(identity["platform"], "linux");
    EXPECT_NE(identity["app_version"], "unknown");
    EXPECT_EQ(identity["session_id"], AppIdentity::current().sessionId);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z )"
                                                      R"(\[I\] Application started \{"app_version":.*\})")))
        << lines[2];
}

TEST_F(LoggerFixture, entriesAreRedactedInEveryPart) {
    // The argument order is message, exception, stack text and JSON, but the line order is
    // message, JSON, exception text, then the stack on its own line.
    m_logger.logger().e("Upload failed password=abc", std::make_exception_ptr(StateError("token rejected: Bearer xyz")),
                        "at upload token=abc", Json{{"apiKey", "k"}, {"n", 2}});
    const std::string text = readFile(logFile());
    // Each of password=, Bearer, token= and the apiKey field is masked, whether it sits in the
    // message, the exception, the stack or the JSON.
    EXPECT_THAT(text, HasSubstr("[E] Upload failed password=[REDACTED] {\"apiKey\":\"[REDACTED]\",\"n\":2} "
                                "Bad state: token rejected: Bearer [REDACTED]\nat upload token=[REDACTED]\n"));
    EXPECT_THAT(text, Not(HasSubstr("xyz")));
    m_logger.logger().d("DID F190", Json{{"hex", "01 AB"}});
    // With only an exception, a fatal entry gets the "Unhandled application error" text before the
    // exception's message.
    m_logger.logger().f(std::make_exception_ptr(std::runtime_error("lost")));
    EXPECT_THAT(fileLines(logFile()).back(), HasSubstr(" [F] Unhandled application error lost"));
    EXPECT_THAT(m_logger.recentLines().back(), HasSubstr("[F] Unhandled application error lost"));
}

TEST_F(LoggerFixture, anEmptyStackTraceAddsNoLine) {
    // An empty stack string must not leave a blank line behind the entry.
    m_logger.write(LogLevel::error, "Failed", std::nullopt, std::make_exception_ptr(StateError("x")), "");
    const auto lines = fileLines(logFile());
    EXPECT_THAT(lines.back(), HasSubstr("[E] Failed Bad state: x"));
    EXPECT_THAT(readFile(logFile()), Not(HasSubstr("\n\n")));
}

TEST_F(LoggerFixture, detachedFailuresBecomeFatalLines) {
    // A task that throws after being detached ends up as a fatal line in the fixture's log.
    detach([]() -> QCoro::Task<> {
        throw StateError("escaped the task");
        co_return;
    }());
    EXPECT_THAT(lastFileLine(), HasSubstr("[F] Unhandled application error Bad state: escaped the task"));
}

TEST_F(LoggerFixture, rotatesOnlyAboveFiveMebibytesAndKeepsThreeCopies) {
    const auto file = logFile();
    const auto copy = [&](int n) { return std::filesystem::path(file.string() + "." + std::to_string(n)); };
    // The file is set to exactly the limit; this write checks the size first, does not rotate, and
    // only then grows the file past it.
    std::filesystem::resize_file(file, LoggerService::kRotateAboveBytes);
    m_logger.write(LogLevel::info, "at the limit");
    EXPECT_FALSE(std::filesystem::exists(copy(1))) << "a file of exactly 5,242,880 bytes stays";
    const auto grown = std::filesystem::file_size(file);
    EXPECT_GT(grown, LoggerService::kRotateAboveBytes);

    // Pre-filled copies show the shift: .1 moves to .2, .2 to .3, the old .3 is dropped and no .4
    // appears.
    writeFileAtomically(copy(1), "one");
    writeFileAtomically(copy(2), "two");
    writeFileAtomically(copy(3), "three");
    m_logger.write(LogLevel::info, "after rotation");
    EXPECT_EQ(std::filesystem::file_size(copy(1)), grown);
    EXPECT_EQ(readFile(copy(2)), "one");
    EXPECT_EQ(readFile(copy(3)), "two");
    EXPECT_FALSE(std::filesystem::exists(copy(4)));
    const auto lines = fileLines(file);
    // After rotation the new file starts over with header, identity and the triggering entry.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Kelvara desktop DoIP usage log");
    EXPECT_THAT(lines[2], HasSubstr("[I] after rotation"));
}

TEST_F(LoggerFixture, anEmptyFileGetsTheHeaderFirst) {
    // An emptied file gets its header and identity written again before the next entry.
    std::filesystem::resize_file(logFile(), 0);
    m_logger.logger().w("again");
    const auto lines = fileLines(logFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Kelvara desktop DoIP usage log");
    EXPECT_THAT(lines[2], HasSubstr("[W] again"));
}

TEST_F(LoggerFixture, memoryKeepsEntriesUpTo4096CharactersWhole) {
    // An entry of exactly 4096 characters is remembered unchanged.
    const std::string whole = writeEntryOfLength(4096, "x");
    EXPECT_EQ(m_logger.recentLines().back(), whole);

    // Characters, not bytes: a cut never splits one.
    const std::string longer = writeEntryOfLength(4097, "\xC3\xA9");
    const std::string remembered = m_logger.recentLines().back();
    const std::string suffix = LoggerService::kMemoryTruncationSuffix;
    ASSERT_THAT(remembered, ::testing::EndsWith(suffix));
    const std::string kept = remembered.substr(0, remembered.size() - suffix.size());
    EXPECT_EQ(characterCount(kept), 4096u);
    EXPECT_EQ(longer.substr(0, kept.size()), kept);
    EXPECT_EQ(characterCount(longer), 4097u) << "the file keeps the whole entry";
}

TEST_F(LoggerFixture, memoryHoldsTheLast2000Lines) {
    for (int i = 0; i < 2001; ++i) {
        m_logger.write(LogLevel::debug, "line " + std::to_string(i));
    }
    const auto lines = m_logger.recentLines();
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_THAT(lines.front(), ::testing::EndsWith("[D] line 1"));
    EXPECT_THAT(lines.back(), ::testing::EndsWith("[D] line 2000"));
    const std::string context = m_logger.recentContext();
    // The context joins the 2000 lines with 1999 newlines, so it has no trailing newline.
    EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 1999);
}

TEST_F(LoggerFixture, storageErrorIsSetByAFailedWriteAndClearedByTheNext) {
    const auto folder = logFile().parent_path();
    std::filesystem::remove_all(folder);
    // A plain file where the scope folder belongs makes the write fail; the entry still reaches
    // memory.
    writeFileAtomically(folder, "a file where the folder belongs");
    m_logger.write(LogLevel::info, "lost to the file, kept in memory");
    ASSERT_TRUE(m_logger.storageError());
    EXPECT_FALSE(m_logger.storageError()->empty());
    EXPECT_THAT(m_logger.recentLines().back(), HasSubstr("kept in memory"));

    // Once the blocking file is gone, the next write recreates the folder, stores the entry and
    // clears the error.
    std::filesystem::remove(folder);
    m_logger.write(LogLevel::info, "stored again");
    EXPECT_FALSE(m_logger.storageError());
    EXPECT_THAT(lastFileLine(), HasSubstr("stored again"));
}

TEST_F(LoggerFixture, bindingOwnersMovesLinesBetweenScopesAndReplaysPreSignInLines) {
    m_logger.logger().i("Opened by ops@kelvara.example");
    const auto anonymousFile = logFile();
    const auto preSignIn = m_logger.recentLines();
    // The start entry plus the one written here.
    ASSERT_EQ(preSignIn.size(), 2u);

    m_logger.bindOwner(kOwnerA);
    EXPECT_EQ(m_logger.scope(), "150ec4f9fd0d6d4c47535e7c5e55643aa76bf08ae8da082e1480dab221bbf0d7");
    const auto fileA = logFile();
    EXPECT_EQ(fileA.parent_path().filename(), m_logger.scope());
    auto lines = fileLines(fileA);
    // The owner file holds header, identity, the session-ready entry, the pre-sign-in context
    // entry and the replayed line, with the address masked as [account].
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[2], HasSubstr("[I] Account session ready {\"app_version\""));
    EXPECT_THAT(lines[3], HasSubstr("[D] Pre-sign-in context {\"entry\":\""));
    EXPECT_THAT(lines[4], HasSubstr("Opened by [account]"));
    EXPECT_THAT(readFile(fileA), Not(HasSubstr("ops@kelvara.example")));
    EXPECT_EQ(m_logger.recentLines().size(), 3u) << "memory restarts at the binding";

    // The same account again changes nothing.
    const auto memoryBefore = m_logger.recentLines();
    // The same address and company with another country keeps the scope, so nothing is written and
    // memory stays the same.
    m_logger.bindOwner(DiagnosticOwner{kOwnerA.ownerEmail, kOwnerA.companyName, "Austria"});
    EXPECT_EQ(fileLines(fileA).size(), 5u);
    EXPECT_EQ(m_logger.recentLines(), memoryBefore);

    // Switching accounts replays nothing.
    m_logger.bindOwner(kOwnerB);
    const auto fileB = logFile();
    ASSERT_NE(fileB, fileA);
    lines = fileLines(fileB);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr("[I] Account session ready"));

    // Unbinding returns to the anonymous file and logs the session end; a second unbinding writes
    // nothing.
    m_logger.bindOwner(std::nullopt);
    EXPECT_EQ(logFile(), anonymousFile);
    EXPECT_THAT(lastFileLine(), HasSubstr("[I] Account session ended"));
    const auto anonymousLines = fileLines(anonymousFile).size();
    m_logger.bindOwner(std::nullopt);
    EXPECT_EQ(fileLines(anonymousFile).size(), anonymousLines);
}

TEST(LoggerWithoutSupportFolder, keepsLinesInMemoryAndReportsInitializationFailure) {
    // With an empty support folder the logger still keeps entries in memory, has no file and
    // reports no storage error until initialize fails.
    overrideApplicationSupportFolder({});
    LoggerService logger;
    logger.logger().i("before the folder is known");
    EXPECT_FALSE(logger.appLogFile());
    EXPECT_FALSE(logger.storageError());
    EXPECT_THAT(test::runSyncError(logger.initialize()), HasSubstr("application-support folder"));
    EXPECT_FALSE(logger.supportDirectory());
    EXPECT_EQ(logger.recentLines().size(), 1u);
    clearApplicationSupportFolderOverride();
}

TEST(DiagnosticId, hasTheRecordShapeAndNeverRepeats) {
    // Generated ids are KLV, the kind, a 13-digit number and 24 lowercase hex digits, joined by
    // hyphens.
    const std::regex shape(R"(KLV-TEST-\d{13}-[0-9a-f]{24})");
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newDiagnosticId("TEST");
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);

    struct Case {
        std::string id;
        bool valid;
    };
    // The checker takes any non-empty digit run and the SUPPORT kind. It rejects the SESSION kind,
    // uppercase or short hex, empty digits, path characters and a trailing extension.
    const Case cases[] = {
        {"KLV-TEST-1767603243120-0123456789abcdef01234567", true},
        {"KLV-SUPPORT-1-0123456789abcdef01234567", true},
        {"KLV-SESSION-1767603243120-0123456789abcdef01234567", false},
        {"KLV-TEST-1767603243120-0123456789ABCDEF01234567", false},
        {"KLV-TEST-1767603243120-0123456789abcdef0123456", false},
        {"KLV-TEST--0123456789abcdef01234567", false},
        {"KLV-TEST-17676/../0123456789abcdef01234567", false},
        {"KLV-TEST-1-0123456789abcdef01234567.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isDiagnosticRecordId(c.id), c.valid);
    }
}

TEST(AppIdentity, keepsOneSessionPerProcessAndDescribesItself) {
    // Each constructed identity draws its own session id; only current() and load() share the
    // process session.
    const AppIdentity first("1.0", "7");
    const AppIdentity second("1.0", "7");
    EXPECT_NE(first.sessionId, second.sessionId);
    EXPECT_THAT(first.sessionId, ::testing::StartsWith("KLV-SESSION-"));

    const std::string session = AppIdentity::current().sessionId;
    const AppIdentity loaded = runSync(AppIdentity::load());
    EXPECT_EQ(loaded.sessionId, session);
    EXPECT_EQ(AppIdentity::current().sessionId, session);
    EXPECT_EQ(AppIdentity::current().version, loaded.version);

    const AppIdentity fixed("2.3.1", "abc1234", "KLV-SESSION-1-000000000000000000000000");
    // The JSON keys come out in this fixed order.
    EXPECT_EQ(fixed.toJson().dump(),
              R"({"app_version":"2.3.1","build_number":"abc1234","platform":"linux","client_type":"desktop",)"
              R"("diagnostic_transport":"DoIP","session_id":"KLV-SESSION-1-000000000000000000000000"})");
    EXPECT_EQ(fixed.display(), "Version 2.3.1 (build abc1234)");
}

// A full disk cuts a long entry short; the part must not stay, or the next entry runs on from it.
TEST(LoggerFullDisk, anEntryThatDoesNotFitIsReportedAndLeavesNoPartInTheLog) {
    // Runs on a small filesystem that can be filled, and is skipped where none can be made.
    test::SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    overrideApplicationSupportFolder(disk.path());
    LoggerService logger;
    runSync(logger.initialize());
    const auto file = *logger.appLogFile();
    const std::string before = readFile(file);
    disk.fill();

    // An entry of about 6000 characters cannot fit on the full disk; the log must stay
    // byte-for-byte as before, with no partial line.
    logger.write(LogLevel::info, "Readout " + std::string(6000, 'r'));
    ASSERT_TRUE(logger.storageError());
    EXPECT_THAT(*logger.storageError(), HasSubstr("No space left on device"));
    EXPECT_EQ(readFile(file), before);

    disk.release();
    logger.write(LogLevel::info, "Space returned");
    EXPECT_FALSE(logger.storageError());
    const auto lines = fileLines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::EndsWith("[I] Space returned"));
    // After space returns, the earlier content is kept unchanged and the new entry follows it.
    EXPECT_EQ(readFile(file).substr(0, before.size()), before);
    clearApplicationSupportFolderOverride();
}
