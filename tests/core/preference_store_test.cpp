#include "core/preference_store.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"

#include <QSettings>
#include <QString>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using kelvara::test::SmallFilesystem;
using kelvara::test::TempDir;

namespace {

struct TextCase {
    const char* name;
    std::string value;
};

using namespace std::string_literals;

// Texts that QSettings' INI form escapes, quotes or reads specially.
const TextCase kTexts[] = {
    {"plain", "adapter-1"},
    {"empty", ""},
    {"JSON with quotes and commas", R"([{"certificate_id":"KLV-20260105-ABC234","warnings":["a, b"]}])"},
    {"leading at sign", "@Invalid()"},
    {"leading at sign of a typed text", "@String(x)"},
    {"blanks at both ends", "  padded  "},
    {"separators", "a;b=c[d]"},
    {"a section header", "[General]"},
    {"backslashes", R"(C:\data\x41)"},
    {"control characters", "tab\there\nline\x01"
                           "a\rb"},
    {"NUL", "a\0b\0"s},
    {"NUL before hex digits", "\0"
                              "00ff"s},
    {"non-ASCII", "Søren's Garage ✓"},
    {"emoji beyond the basic plane", "CAR 😀"},
    {"rare CJK beyond the basic plane", "𠮷野家 𪚥"},
    {"combining marks", "e\u0301 Z\u0324\u0354"},
    {"leading byte-order mark", "\uFEFFVIN"},
    {"byte-order mark after an escape", "\n\uFEFF"},
    {"byte-order mark inside", "a\uFEFFb"},
};

QString qt(const std::filesystem::path& file) {
    return QString::fromStdString(file.string());
}

/// What a QSettings that never saw `file` reads under `key`: QSettings caches a file by its path,
/// so each reading gets a copy under a new name.
std::string readByQSettings(const std::filesystem::path& file, const std::string& key) {
    static int copies = 0;
    const auto copy = file.parent_path() / ("qt-read-" + std::to_string(++copies) + ".conf");
    std::filesystem::copy_file(file, copy);
    return QSettings(qt(copy), QSettings::IniFormat).value(QString::fromStdString(key)).toString().toStdString();
}

} // namespace

// Each text in both directions: what the store writes comes back byte for byte, here and through
// QSettings; what QSettings wrote reads as QSettings reads it, and stays so when the store changes
// another value of the file.
TEST(PreferenceStoreFormat, everyTextRoundTripsBothWaysWithQSettings) {
    TempDir dir;
    int index = 0;
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.name);
        const auto byStore = dir / ("store-" + std::to_string(index) + ".conf");
        const auto byQt = dir / ("qt-" + std::to_string(index) + ".conf");
        ++index;

        PreferenceStore(byStore).setText("value", c.value);
        EXPECT_EQ(PreferenceStore(byStore).text("value"), c.value);
        EXPECT_EQ(readByQSettings(byStore, "value"), c.value);

        {
            QSettings settings(qt(byQt), QSettings::IniFormat);
            settings.setValue("value", QString::fromStdString(c.value));
        }
        const std::string qtReads = readByQSettings(byQt, "value");
        EXPECT_EQ(PreferenceStore(byQt).text("value"), qtReads);
        PreferenceStore(byQt).setText("other", "x");
        EXPECT_EQ(readByQSettings(byQt, "value"), qtReads);
        EXPECT_EQ(PreferenceStore(byQt).text("value"), qtReads);
    }
}

TEST(PreferenceStoreFormat, aChangeKeepsEveryOtherValueOfTheFile) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    {
        QSettings settings(qt(file), QSettings::IniFormat);
        settings.setValue("software_updates_automatic", false);
        settings.setValue("last_vehicle_adapter", "{1234}");
        settings.setValue("window/geometry", QByteArray("\x01\x02", 2));
    }
    PreferenceStore store(file);
    store.setText("last_vehicle_adapter", "{5678}");
    store.setText("desktop_reports_ab12", "[]");

    QSettings check(qt(file), QSettings::IniFormat);
    EXPECT_EQ(check.value("last_vehicle_adapter").toString(), "{5678}");
    EXPECT_EQ(check.value("desktop_reports_ab12").toString(), "[]");
    EXPECT_FALSE(check.value("software_updates_automatic").toBool());
    EXPECT_EQ(check.value("window/geometry").toByteArray(), QByteArray("\x01\x02", 2));
    EXPECT_EQ(store.flag("software_updates_automatic"), false);
    EXPECT_EQ(store.flag("absent"), std::nullopt);
}

TEST(PreferenceStoreFormat, aValueThatIsNotOneTextIsAFormatError) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    {
        QSettings settings(qt(file), QSettings::IniFormat);
        settings.setValue("list", QStringList{"a", "b"});
        settings.setValue("bytes", QByteArray("\x01", 1));
    }
    for (const char* key : {"list", "bytes"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(PreferenceStore(file).text(key), FormatError);
    }
    EXPECT_THROW(PreferenceStore(file).setText("a/b", "x"), FormatError);
    EXPECT_THROW(PreferenceStore(file).setText("value", "cut \xC3"), FormatError);
}

// A hand-edited line that would swallow a new key (a section header with an open quote or a line
// continuation) makes the change an error, and the file stays as it was.
TEST(PreferenceStoreFormat, aChangeThatTheFileWouldSwallowIsRefusedAndTheFileStays) {
    for (const std::string bytes : {"[General] \"\n[Other]\nx=1\n", "[General]\"x", "[General]\\"}) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        const auto file = dir / "settings.conf";
        writeFileAtomically(file, bytes);
        EXPECT_THROW(PreferenceStore(file).setText("last_vehicle_adapter", "eth1"), FormatError);
        EXPECT_EQ(readFile(file), bytes);
    }
}

// With the disk full, the store fails and the file it had stays whole: QSettings alone would rename
// a truncated copy over it and report success.
TEST(PreferenceStoreFullDisk, aFailedChangeIsAnErrorAndThePreviousFileSurvives) {
    SmallFilesystem disk;
    if (!disk.available()) {
        GTEST_SKIP() << disk.unavailableReason();
    }
    const auto file = disk / "Kelvara Desktop.conf";
    PreferenceStore store(file);
    const std::string history(3000, 'h');
    store.setText("desktop_reports_ab12", history);
    store.setFlag("software_updates_automatic", true);
    const std::string before = readFile(file);
    disk.fill();

    EXPECT_THROW(store.setText("desktop_reports_ab12", history + history), FileSystemError);
    EXPECT_THROW(store.setText("last_vehicle_adapter", std::string(5000, 'a')), FileSystemError);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(store.text("desktop_reports_ab12"), history);
    EXPECT_THAT(test::entryNames(disk.path()),
                ::testing::ElementsAre(".filler", "Kelvara Desktop.conf", "Kelvara Desktop.conf.changes.lock"));

    disk.release();
    store.setText("desktop_reports_ab12", history + history);
    EXPECT_EQ(store.text("desktop_reports_ab12"), history + history);
    EXPECT_EQ(store.flag("software_updates_automatic"), true);
}

namespace {

/// Forks a writer that makes `changes` changes of keys of its own ("<prefix>_<n>" = "<n>") and
/// reports each one the store acknowledged as a line "<n>" on the returned pipe.
std::pair<pid_t, int> startWriter(const std::filesystem::path& file, const std::string& prefix, int changes) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return {-1, -1};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        PreferenceStore store(file);
        for (int n = 0; n < changes; ++n) {
            try {
                store.setText(prefix + "_" + std::to_string(n), std::to_string(n));
            } catch (...) {
                continue;
            }
            const std::string line = std::to_string(n) + "\n";
            if (::write(ends[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    return {child, ends[0]};
}

std::vector<int> acknowledged(int fd) {
    std::string lines;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        lines.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::vector<int> numbers;
    std::istringstream in(lines);
    for (int n = 0; in >> n;) {
        numbers.push_back(n);
    }
    return numbers;
}

} // namespace

// Two processes change the same file at once, each its own keys: every change the store
// acknowledged is in the file at the end, none overwritten by the other's rewrite.
TEST(PreferenceStoreWriters, twoProcessesLoseNoAcknowledgedChange) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    constexpr int kChanges = 300;
    const auto [firstPid, firstOutput] = startWriter(file, "first", kChanges);
    const auto [secondPid, secondOutput] = startWriter(file, "second", kChanges);
    ASSERT_GT(firstPid, 0);
    ASSERT_GT(secondPid, 0);
    const std::vector<int> first = acknowledged(firstOutput);
    const std::vector<int> second = acknowledged(secondOutput);
    int status = 0;
    ::waitpid(firstPid, &status, 0);
    EXPECT_EQ(status, 0);
    ::waitpid(secondPid, &status, 0);
    EXPECT_EQ(status, 0);

    EXPECT_EQ(first.size(), static_cast<std::size_t>(kChanges));
    EXPECT_EQ(second.size(), static_cast<std::size_t>(kChanges));
    PreferenceStore store(file);
    int missing = 0;
    for (const auto& [prefix, numbers] : {std::pair{"first", first}, std::pair{"second", second}}) {
        for (const int n : numbers) {
            missing += store.text(std::string(prefix) + "_" + std::to_string(n)) != std::to_string(n);
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(readByQSettings(file, "first_" + std::to_string(kChanges - 1)), std::to_string(kChanges - 1));
}

namespace {

struct HandWrittenFile {
    const char* name;
    std::string content;
};

// Files as people and other programs write them; "k" is the key each case is about.
const HandWrittenFile kHandWritten[] = {
    {"a key before any section", "k=before any section\n[Other]\nk=other\n"},
    {"a key in [General]", "[General]\nk=in general\n"},
    {"[general] in lower case", "[general]\nk=lower case\n"},
    {"blanks inside the header", "[ General ]\nk=blanks\n"},
    {"[%General] is a section named General", "[%General]\nk=not top level\n"},
    {"a key only in another section", "[Other]\nk=elsewhere\n"},
    {"a byte-order mark", "\xEF\xBB\xBFk=after the mark\n"},
    {"a byte-order mark before [General] and CR LF", "\xEF\xBB\xBF[General]\r\nk=crlf\r\no=other\r\n"},
    {"CR-only line ends", "[General]\rk=cr only\ro=other\r"},
    {"a %-escaped key", "%6B=escaped key\n"},
    {"a %U-escaped key", "%U006B=escaped key\n"},
    {"duplicate keys", "k=first\nk=last\n"},
    {"two [General] sections", "[General]\nk=first\n[Other]\nx=1\n[General]\nk=second\n"},
    {"a comment after a value", "k=value ; comment\n"},
    {"a quoted semicolon and a comment", "k=\"quoted ; kept\" ; comment\n"},
    {"a comment line", "; comment\nk=after comment\n"},
    {"@String() holding NUL", "k=@String(a\\0b)\n"},
    {"@@ for a leading at sign", "k=@@at\n"},
    {"a lone at sign", "k = @abc\n"},
    {"quotes across lines", "k=\"multi\nline\"\no=other\n"},
    {"an escaped line break", "k=continued \\\nline\n"},
    {"blanks around key and value", "  k  =  padded value \t \n"},
    {"an unknown escape", "k=a\\qb\n"},
    {"hex and octal escapes", "k=\\x41\\102c\n"},
    {"raw UTF-8", "k=Søren 😀\n"},
    {"a byte-order mark in the value", "k=\xEF\xBB\xBFmarked\n"},
    {"no line break at the end", "o=other\nk=last line"},
    {"a quote cut off at the end of the file", "o=other\nk=\"cut [{\\\"certificate_id\\\":\\\"KLV"},
    {"an empty file", ""},
    {"only another section", "[Other]\ny=1\n"},
    {"a [General] section after another", "[Other]\ny=1\n[General]\nk=late\n"},
};

/// Every value QSettings reads from `file` as its text form (typed values by type name), by key.
std::map<std::string, std::string> everyValueByQSettings(const std::filesystem::path& file) {
    static int copies = 0;
    const auto copy = file.parent_path() / ("qt-all-" + std::to_string(++copies) + ".conf");
    std::filesystem::copy_file(file, copy);
    QSettings settings(qt(copy), QSettings::IniFormat);
    std::map<std::string, std::string> values;
    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        values[key.toStdString()] = value.typeId() == QMetaType::QString ? value.toString().toStdString()
                                                                         : std::string("<") + value.typeName() + ">";
    }
    return values;
}

std::optional<std::string> valueOf(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional(found->second);
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

} // namespace

// Each hand-written file reads as QSettings reads it, and after the store changes one key and adds
// another, QSettings reads both changes and every other value as before.
TEST(PreferenceStoreFormat, readsAndChangesHandWrittenFilesAsQSettingsDoes) {
    TempDir dir;
    int index = 0;
    for (const auto& c : kHandWritten) {
        SCOPED_TRACE(c.name);
        const auto file = dir / ("hand-" + std::to_string(index++) + ".conf");
        writeBytes(file, c.content);
        auto expected = everyValueByQSettings(file);
        PreferenceStore store(file);
        EXPECT_EQ(store.text("k"), valueOf(expected, "k"));
        EXPECT_EQ(store.text("o"), valueOf(expected, "o"));

        store.setText("k", "changed");
        store.setText("added", "new");
        expected["k"] = "changed";
        expected["added"] = "new";
        EXPECT_EQ(everyValueByQSettings(file), expected);
        EXPECT_EQ(store.text("k"), "changed");
        EXPECT_EQ(store.text("added"), "new");
    }
}

// A rewrite keeps the mode of the file it replaces (the file holds VINs, plates and report links),
// and a new file is the user's alone.
TEST(PreferenceStoreFile, aRewriteKeepsTheModeAndANewFileIsPrivate) {
    TempDir dir;
    for (const mode_t mode : {0600u, 0640u, 0666u}) {
        SCOPED_TRACE(mode);
        const auto file = dir / ("mode-" + std::to_string(mode) + ".conf");
        writeBytes(file, "[General]\nk=v\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        PreferenceStore(file).setText("k", "changed");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    const auto created = dir / "new" / "settings.conf";
    PreferenceStore(created).setText("k", "v");
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A symbolic link at the settings path stays a link and its target takes the change, as with
// QSettings; a link to a file not made yet makes the target.
TEST(PreferenceStoreFile, aChangeIsWrittenThroughASymbolicLink) {
    TempDir dir;
    TempDir elsewhere;
    const auto target = elsewhere / "kelvara.conf";
    writeBytes(target, "[General]\nk=v\n");
    const auto link = dir / "settings.conf";
    std::filesystem::create_symlink(target, link);
    const auto dangling = dir / "dangling.conf";
    std::filesystem::create_symlink("made-later.conf", dangling);

    PreferenceStore(link).setText("k", "changed");
    PreferenceStore(dangling).setText("k", "made");

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(PreferenceStore(target).text("k"), "changed");
    EXPECT_EQ(PreferenceStore(link).text("k"), "changed");
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(PreferenceStore(dir / "made-later.conf").text("k"), "made");
}

// A folder or a FIFO at the settings path is an error that names it, at once: no reading a FIFO
// that nobody writes, no "no settings" for a folder.
TEST(PreferenceStoreFile, aBareFileNameIsWrittenInTheWorkingFolder) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_NO_THROW(PreferenceStore("settings.conf").setText("key", "value"));
    EXPECT_EQ(PreferenceStore("settings.conf").text("key"), "value");
    std::filesystem::current_path(previous);
    EXPECT_EQ(readByQSettings(dir / "settings.conf", "key"), "value");
}

TEST(PreferenceStoreFile, aFolderOrAFifoAtTheSettingsPathIsAnError) {
    TempDir dir;
    const auto folder = dir / "folder.conf";
    std::filesystem::create_directories(folder);
    const auto fifo = dir / "fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {folder, fifo}) {
        SCOPED_TRACE(path.filename().string());
        PreferenceStore store(path);
        EXPECT_THROW(store.text("k"), FileSystemError);
        EXPECT_THROW(store.setText("k", "v"), FileSystemError);
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}
