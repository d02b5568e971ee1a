/*
 * Checks VehicleTlsStore, which keeps one JSON pin file per VIN and gateway under its root folder,
 * each with a lock file beside it. Names are checked before the disk is touched, and stored
 * content is checked on every load and save. A pin refuses replacement by another certificate, and
 * leftovers of interrupted saves are cleared. Checks compare exact file text and folder listings,
 * so any stray file fails them.
 */
#include "core/error.h"
#include "core/file_lock.h"
#include "kit/file_lines.h"
#include "protocol/tls/vehicle_tls_store.h"
#include "kit/interrupted_write.h"
#include "kit/manual_clock.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"
#include "kit/thrown_text.h"
#include "protocol/vehicle_tls_fixture.h"

#include <QCryptographicHash>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace kelvara {
namespace {

using test::fileText;
using test::kPinnedVin;
using test::ManualClock;
using test::TempDir;
using test::thrownText;
using ::testing::HasSubstr;

// Writes raw bytes, creating missing folders, to place any content where the store expects a pin.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Names directly inside folder, returned as a set so listings compare without regard to order.
std::set<std::string> folderEntries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct VehicleTlsStoreTest : ::testing::Test {
    TempDir folder;
    ManualClock clock;
    VehicleTlsStore store{folder.path() / "vehicle_tls", clock};
    QByteArray der = test::makeSelfSignedCertificate("gateway").certificateDer;
    // A second, different certificate with the same name as der.
    QByteArray otherDer = test::makeSelfSignedCertificate("gateway").certificateDer;
};

TEST_F(VehicleTlsStoreTest, savesTheExactCompactRecordUnderTheUpperCaseVinAndHexAddress) {
    // Given with spaces and in lower case. The store trims and upper-cases the VIN, so the file
    // lands under kPinnedVin.
    store.save(" wvwzzz1jzxw000001 ", 0x1059, der);

    // The file name carries the gateway as four hex digits; the record below holds it in decimal,
    // 4185.
    const auto path = folder.path() / "vehicle_tls" / kPinnedVin / "gateway_1059.json";
    EXPECT_EQ(store.pinFile("wvwzzz1jzxw000001", 0x1059), path);
    const std::string sha = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().toStdString();
    // Compact JSON in a fixed member order. sha256 is the lower-case hex SHA-256 of the DER, and
    // enrolledUtc comes from the manual clock.
    const std::string expected = std::string(R"({"schemaVersion":1,"vin":")") + kPinnedVin +
                                 R"(","gateway":4185,"sha256":")" + sha + R"(","certificateDer":")" +
                                 der.toBase64().toStdString() + R"(","enrolledUtc":"2026-01-01T00:16:40.000Z",)" +
                                 R"("trustBasis":"firstUseDirectWiredLinkThenVinAndEcuIdentity",)" +
                                 R"("manufacturerRootVerified":false})";
    EXPECT_EQ(fileText(path), expected);
    // Only the pin and its lock remain, and the lock file is empty.
    EXPECT_EQ(folderEntries(path.parent_path()),
              (std::set<std::string>{"gateway_1059.json", "gateway_1059.json.lock"}));
    EXPECT_EQ(fileText(path.string() + ".lock"), "");

    const auto record = store.load(kPinnedVin, 0x1059);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(dumpCompact(*record), expected);
    // A missing pin gives an empty optional, not an error.
    EXPECT_FALSE(store.load(kPinnedVin, 0x1061).has_value());
}

TEST_F(VehicleTlsStoreTest, aSavedPinIsKeptForTheSameCertificateAndNeverReplaced) {
    store.save(kPinnedVin, 0x1059, der);
    const auto path = store.pinFile(kPinnedVin, 0x1059);
    const std::string first = fileText(path);

    // An hour later, saving the same certificate leaves the file identical, so its enrolment time
    // is not refreshed.
    clock.advance(std::chrono::hours(1));
    store.save(kPinnedVin, 0x1059, der);
    EXPECT_EQ(fileText(path), first);
    EXPECT_EQ(folderEntries(path.parent_path()),
              (std::set<std::string>{"gateway_1059.json", "gateway_1059.json.lock"}));

    // Another certificate throws and the first pin stays.
    EXPECT_EQ(thrownText([&] { store.save(kPinnedVin, 0x1059, otherDer); }),
              "HandshakeException: Vehicle gateway certificate changed; automatic replacement refused.");
    EXPECT_EQ(fileText(path), first);
    // The lock is released after a refusal too.
    EXPECT_TRUE(FileLock::tryAcquire(path.string() + ".lock").has_value());
}

TEST_F(VehicleTlsStoreTest, refusesNamesThatAreNoVinOrAddressBeforeTouchingTheDisk) {
    struct Case {
        const char* vin;
        std::int64_t gateway;
    };
    // Rows: 16 characters, a letter I, a path-climbing name, a slash, an empty VIN, and gateways
    // below 0 and above 0xFFFF. int64 lets those out-of-range values reach the store.
    const Case cases[] = {
        {"WVWZZZ1JZXW00000", 0x1059},
        {"WVWZZZ1JZXW0000I1", 0x1059},
        {"../../../../etc/pa", 0x1059},
        {"WVWZZZ1JZ/W000001", 0x1059},
        {"", 0x1059},
        {kPinnedVin, -1},
        {kPinnedVin, 0x10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vin) + " " + std::to_string(c.gateway));
        EXPECT_EQ(thrownText([&] { store.load(c.vin, c.gateway); }), "FormatException: Invalid vehicle TLS identity.");
        EXPECT_EQ(thrownText([&] { store.save(c.vin, c.gateway, der); }),
                  "FormatException: Invalid vehicle TLS identity.");
    }
    // No row created the root folder, so names are checked first.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "vehicle_tls"));
}

TEST_F(VehicleTlsStoreTest, aDamagedPinFailsLoadAndSaveAndStaysAsItIs) {
    const std::string sha = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().toStdString();
    const std::string b64 = der.toBase64().toStdString();
    // Builds a pin record with the given fields and no enrolledUtc or trustBasis; the schema
    // defaults to 1.
    auto record = [&](const std::string& vin, const std::string& gateway, const std::string& digest,
                      const std::string& certificate, const std::string& schema = "1") {
        return R"({"schemaVersion":)" + schema + R"(,"vin":")" + vin + R"(","gateway":)" + gateway + R"(,"sha256":")" +
               digest + R"(","certificateDer":")" + certificate + R"("})";
    };
    const std::string invalid = "FormatException: Stored vehicle TLS identity is invalid; replacement refused.";
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // The first five rows parse but disagree with the file or certificate: a digest not of this
    // DER, an upper-case digest, a lower-case VIN, gateway 4193 (0x1061) in the 0x1059 file, and
    // schema 2. The rest are unparsable, non-object, incomplete or non-Base64; AAE fails for lack
    // of padding.
    const Case cases[] = {
        {"sha256 of another certificate", record(kPinnedVin, "4185", std::string(64, 'a'), b64), invalid},
        {"sha256 in upper case",
         record(kPinnedVin, "4185", QByteArray::fromStdString(sha).toUpper().toStdString(), b64), invalid},
        {"VIN in lower case", record("wvwzzz1jzxw000001", "4185", sha, b64), invalid},
        {"another gateway", record(kPinnedVin, "4193", sha, b64), invalid},
        {"schema version 2", record(kPinnedVin, "4185", sha, b64, "2"), invalid},
        {"not JSON (torn write)", record(kPinnedVin, "4185", sha, b64).substr(0, 60),
         "FormatException: Stored vehicle TLS identity is not valid JSON."},
        {"empty file", "", "FormatException: Stored vehicle TLS identity is not valid JSON."},
        {"not an object", "[1,2]", "FormatException: Stored vehicle TLS identity is not a JSON object."},
        {"certificate missing", R"({"schemaVersion":1})", "FormatException: Missing member 'certificateDer'."},
        {"certificate not Base64", record(kPinnedVin, "4185", sha, "***"),
         "FormatException: Stored vehicle TLS identity has a certificate that is not Base64."},
        {"certificate without padding", record(kPinnedVin, "4185", sha, "AAE"),
         "FormatException: Stored vehicle TLS identity has a certificate that is not Base64."},
    };
    const auto path = store.pinFile(kPinnedVin, 0x1059);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        EXPECT_THAT(thrownText([&] { store.load(kPinnedVin, 0x1059); }), HasSubstr(c.error));
        // save runs the same checks on the existing file, so none of these contents is
        // overwritten.
        EXPECT_THAT(thrownText([&] { store.save(kPinnedVin, 0x1059, der); }), HasSubstr(c.error));
        EXPECT_EQ(fileText(path), c.content);
    }
    // The message never quotes the file, which holds the certificate.
    writeText(path, record(kPinnedVin, "4185", sha, b64).substr(0, 80));
    EXPECT_THAT(thrownText([&] { store.load(kPinnedVin, 0x1059); }), ::testing::Not(HasSubstr(b64.substr(0, 10))));
}

TEST_F(VehicleTlsStoreTest, aPinReachedThroughASymbolicLinkIsRefused) {
    TempDir elsewhere;
    std::filesystem::create_directories(folder.path() / "vehicle_tls");
    // The VIN folder is a symbolic link to another temporary folder.
    std::filesystem::create_directory_symlink(elsewhere.path(), folder.path() / "vehicle_tls" / kPinnedVin);
    EXPECT_THAT(thrownText([&] { store.save(kPinnedVin, 0x1059, der); }), HasSubstr("invalid; replacement refused."));
    // save refused and wrote nothing through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(VehicleTlsStoreTest, aLockHeldElsewhereFailsTheSaveAtOnce) {
    const auto path = store.pinFile(kPinnedVin, 0x1059);
    std::filesystem::create_directories(path.parent_path());
    // The test holds the pin's lock before save runs.
    auto held = FileLock::tryAcquire(path.string() + ".lock");
    ASSERT_TRUE(held.has_value());

    // save fails at once with a message naming another process instead of waiting, and no pin is
    // created.
    EXPECT_THAT(thrownText([&] { store.save(kPinnedVin, 0x1059, der); }),
                HasSubstr("FileSystemException: Vehicle TLS pin is being saved by another process"));
    EXPECT_FALSE(std::filesystem::exists(path));

    held->release();
    // With the lock released, the same save succeeds.
    store.save(kPinnedVin, 0x1059, der);
    EXPECT_TRUE(store.load(kPinnedVin, 0x1059).has_value());
}

// A child process saves pins as fast as it can and is killed in the middle of a write: every
// pin file left behind must load, however the write was cut.
TEST_F(VehicleTlsStoreTest, killingAWriterLeavesEitherNoPinOrAWholeOne) {
    const auto root = folder.path() / "vehicle_tls";
    // A 17-character VIN per index, from the last six digits of 1000000+i: i=42 gives 1000042 and
    // so WVWZZZ1JZXW000042.
    auto vinNumber = [](int i) {
        std::string digits = std::to_string(1000000 + i);
        return std::string("WVWZZZ1JZXW") + digits.substr(digits.size() - 6);
    };
    // Pin files for 0x1059 under root. The error code keeps iteration from throwing before the
    // child has created root.
    auto pinFiles = [&] {
        std::vector<std::filesystem::path> files;
        std::error_code ignored;
        for (const auto& vinFolder : std::filesystem::directory_iterator(root, ignored)) {
            if (std::filesystem::exists(vinFolder.path() / "gateway_1059.json")) {
                files.push_back(vinFolder.path() / "gateway_1059.json");
            }
        }
        return files;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Each of six rounds forks a child that saves pins for distinct VINs until it is killed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            VehicleTlsStore writer(root);
            // _exit after the loop keeps the child from returning into the test runner or running
            // exit handlers.
            for (int i = 0; i < 100000; ++i) {
                writer.save(vinNumber(i), 0x1059, der);
            }
            ::_exit(0);
        }
        // Once some pins are written, the next one is being written most of the time.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits up to ten seconds for two pins, so the child is known to be writing.
        while (pinFiles().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Adds 1.5 ms more per round, from 0 to 7.5 ms, so kills land at different points of a
        // save.
        std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the killed child, so no save is running while files are checked.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const auto files = pinFiles();
        // The two pins seen before the kill must still be there.
        EXPECT_GE(files.size(), 2u);
        for (const auto& file : files) {
            // The folder name is the VIN, so each file goes through the store's full load checks.
            EXPECT_NO_THROW(store.load(file.parent_path().filename().string(), 0x1059)) << file;
        }
        // Each round starts from an empty root.
        std::filesystem::remove_all(root);
    }
}

// Under the pin's lock no other save is writing, so every temporary of that pin is a leftover.
TEST_F(VehicleTlsStoreTest, aSaveRemovesWhatInterruptedSavesOfThatPinLeft) {
    const auto path = store.pinFile(kPinnedVin, 0x1059);
    std::filesystem::create_directories(path.parent_path());
    // One leftover is tagged with an ended process and one with this live process. Holding the
    // lock, save removes both.
    test::plantInterruptedWrite(path, "{\"half", test::endedProcessId());
    test::plantInterruptedWrite(path, "{\"half", ::getpid());
    store.save(kPinnedVin, 0x1059, der);
    EXPECT_EQ(folderEntries(path.parent_path()),
              (std::set<std::string>{"gateway_1059.json", "gateway_1059.json.lock"}));
}

// A pin is loaded at every connection, saved only once: what a killed save left goes at the load.
TEST_F(VehicleTlsStoreTest, aLoadRemovesWhatKilledSavesLeftAndKeepsALiveSave) {
    store.save(kPinnedVin, 0x1059, der);
    const auto path = store.pinFile(kPinnedVin, 0x1059);
    // Leftovers of ended processes for 0x1059 and 0x1060 in the same VIN folder, plus one tagged
    // with this process.
    test::plantInterruptedWrite(path, "{\"half", test::endedProcessId());
    test::plantInterruptedWrite(store.pinFile(kPinnedVin, 0x1060), "{\"half", test::endedProcessId());
    const auto live = test::plantInterruptedWrite(store.pinFile(kPinnedVin, 0x1060), "{\"being written", ::getpid());
    // load clears both ended leftovers but keeps the live one, whose writer may still be running.
    EXPECT_TRUE(store.load(kPinnedVin, 0x1059));
    EXPECT_EQ(folderEntries(path.parent_path()),
              (std::set<std::string>{"gateway_1059.json", "gateway_1059.json.lock", live.filename().string()}));
}

TEST(VehicleTlsStoreFullDisk, aSaveThatDoesNotFitFailsAndLeavesNoPin) {
    // A small filesystem that can be filled; the test skips where none can be made.
    test::SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    ManualClock clock;
    VehicleTlsStore store(disk / "vehicle_tls", clock);
    const QByteArray der = test::makeSelfSignedCertificate("gateway").certificateDer;
    // A pin saved before the disk fills, to show that a failed save leaves it loadable.
    store.save(kPinnedVin, 0x1061, der);
    disk.fill();

    EXPECT_THAT(thrownText([&] { store.save(kPinnedVin, 0x1059, der); }), HasSubstr("FileSystemException"));
    const auto folder = store.pinFile(kPinnedVin, 0x1059).parent_path();
    // Only the new pin's lock is left: no pin and no temporary for 0x1059.
    EXPECT_EQ(folderEntries(folder),
              (std::set<std::string>{"gateway_1059.json.lock", "gateway_1061.json", "gateway_1061.json.lock"}));
    EXPECT_FALSE(store.load(kPinnedVin, 0x1059).has_value());
    EXPECT_TRUE(store.load(kPinnedVin, 0x1061).has_value());

    disk.release();
    // Once space is freed, the same save succeeds.
    store.save(kPinnedVin, 0x1059, der);
    EXPECT_TRUE(store.load(kPinnedVin, 0x1059).has_value());
}

} // namespace
} // namespace kelvara
