#include "core/preference_store.h"
#include "core/async.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/small_filesystem.h"
#include "kit/temp_dir.h"

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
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

// Busy processes change the same file at once, each its own keys, one change after another: every
// change is acknowledged (no waiter misses its turn until its limit), and every acknowledged one is
// in the file at the end, none overwritten by another's rewrite.
TEST(PreferenceStoreWriters, busyProcessesLoseNoChangeAndNoneGivesUp) {
    for (const int writers : {2, 3, 6}) {
        SCOPED_TRACE(writers);
        TempDir dir;
        const auto file = dir / "settings.conf";
        constexpr int kChanges = 60;
        std::vector<std::pair<pid_t, int>> started;
        for (int w = 0; w < writers; ++w) {
            started.push_back(startWriter(file, "writer" + std::to_string(w), kChanges));
            ASSERT_GT(started.back().first, 0);
        }
        std::vector<std::vector<int>> acknowledgedByWriter;
        for (const auto& [pid, output] : started) {
            acknowledgedByWriter.push_back(acknowledged(output));
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_EQ(status, 0);
        }
        PreferenceStore store(file);
        int missing = 0;
        for (int w = 0; w < writers; ++w) {
            EXPECT_EQ(acknowledgedByWriter[static_cast<std::size_t>(w)].size(), static_cast<std::size_t>(kChanges));
            for (const int n : acknowledgedByWriter[static_cast<std::size_t>(w)]) {
                missing += store.text("writer" + std::to_string(w) + "_" + std::to_string(n)) != std::to_string(n);
            }
        }
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(readByQSettings(file, "writer0_" + std::to_string(kChanges - 1)), std::to_string(kChanges - 1));
    }
}

namespace {

/// A process that takes `lock` and stops itself, as a hung instance would hold it.
pid_t startStoppedHolder(const std::filesystem::path& lock) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        auto held = FileLock::tryAcquire(lock);
        const char taken = held ? 'y' : 'n';
        (void)!::write(ends[1], &taken, 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ::close(ends[1]);
    char taken = 'n';
    const bool told = ::read(ends[0], &taken, 1) == 1 && taken == 'y';
    ::close(ends[0]);
    if (!told) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

} // namespace

// A holder that never lets go makes a change fail once the limit has passed, with an error that
// names the lock, and leaves the file as it was; once the holder is gone, changes go through.
TEST(PreferenceStoreWriters, aStoppedHolderMakesAChangeFailAfterTheLimit) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    PreferenceStore(file).setText("k", "before");
    const pid_t holder = startStoppedHolder(PreferenceStore(file).lockFile());
    ASSERT_GT(holder, 0);

    test::ManualClock clock;
    PreferenceStore store(file, clock);
    Deferred<> ended;
    (void)kelvara::detail::settleFrom(store.setTextInBackground("k", "after"), ended);
    EXPECT_FALSE(test::waitUntil([&] { return ended.isSettled(); }, std::chrono::milliseconds(50)));
    clock.advance(PreferenceStore::kLockWaitLimit);
    ASSERT_TRUE(test::waitUntil([&] { return ended.isSettled(); }));
    try {
        ended.result();
        ADD_FAILURE() << "a change was made while another process held the lock";
    } catch (const FileSystemError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("locked by another instance")) << error.what();
        EXPECT_THAT(error.what(), ::testing::HasSubstr(store.lockFile().string())) << error.what();
    }
    EXPECT_THROW(FileLock::acquireWithin(store.lockFile(), std::chrono::milliseconds(20)), FileSystemError);
    EXPECT_EQ(store.text("k"), "before");

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    test::runSync(store.setTextInBackground("k", "after"));
    EXPECT_EQ(store.text("k"), "after");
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

namespace {

/// What `work` answers in a forked child: for what changes the process (its environment, its
/// application names, its user), and for QSettings, which keeps the folders it found at first use.
std::string inChild(const std::function<std::string()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return "<no pipe>";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string answer;
        try {
            answer = work();
        } catch (const std::exception& error) {
            answer = std::string("<exception> ") + error.what();
        }
        (void)!::write(ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
}

struct ProgramNames {
    const char* name;
    QString organization;
    QString application;
    std::optional<std::string> configHome; ///< $XDG_CONFIG_HOME below the test's home; none: unset
};

} // namespace

// The program's settings file is named as QSettings names it, for the names and configuration
// folders a user may have, without opening it.
TEST(PreferenceStoreProgram, theFileIsTheOneQSettingsNames) {
    TempDir home;
    const ProgramNames cases[] = {
        {"the program's names", "Marrow Industries", "Kelvara Desktop", "config"},
        {"no configuration folder set", "Marrow Industries", "Kelvara Desktop", std::nullopt},
        {"an empty configuration folder", "Marrow", "Kelvara", ""},
        {"a relative configuration folder", "Marrow", "Kelvara", "relative/config"},
        {"a folder with a trailing slash and ..", "Marrow", "Kelvara", "a/../config/"},
        {"no application name", "Marrow", "", "config"},
        {"no organization name", "", "Kelvara", "config"},
        {"non-ASCII names", "Søren & Co ✓", "Prüfstand 😀", "config"},
        {"a slash in the application name", "Marrow", "Kelvara/Bench", "config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = inChild([&] {
            ::setenv("HOME", home.path().c_str(), 1);
            if (!c.configHome) {
                ::unsetenv("XDG_CONFIG_HOME");
            } else if (c.configHome->empty()) {
                ::setenv("XDG_CONFIG_HOME", "", 1);
            } else {
                const std::string folder = c.configHome->starts_with("relative")
                                               ? *c.configHome
                                               : (home.path() / *c.configHome).string();
                ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
            }
            QCoreApplication::setOrganizationName(c.organization);
            QCoreApplication::setApplicationName(c.application);
            const std::string store = PreferenceStore::programFile().string();
            const std::string byDefault = QSettings().fileName().toStdString();
            // The program's QSettings() is of the native format, whose files end in ".conf"; without an
            // application name set, Qt names the application after its program file.
            const std::string native = QSettings(QSettings::NativeFormat, QSettings::UserScope, c.organization,
                                                 QCoreApplication::applicationName())
                                           .fileName()
                                           .toStdString();
            return store == byDefault && store == native ? "same " + store : store + " | " + byDefault + " | " + native;
        });
        EXPECT_TRUE(answer.starts_with("same ")) << answer;
    }
}

// A FIFO at the settings path fails at once: nothing opens it but the store, which refuses it.
// The calls run on a thread of their own under a deadline, so a hang fails the test, not the run.
TEST(PreferenceStoreProgram, aFifoAtTheProgramsFileFailsAtOnce) {
    TempDir home;
    const std::string answer = inChild([&] {
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        QCoreApplication::setOrganizationName("Marrow Industries");
        QCoreApplication::setApplicationName("Kelvara Desktop");
        const auto fifo = PreferenceStore::programFile();
        std::filesystem::create_directories(fifo.parent_path());
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            return std::string("<no fifo>");
        }
        auto calls = std::async(std::launch::async, [] {
            std::string outcomes;
            for (const auto& call : std::vector<std::function<void()>>{
                     [] { (void)PreferenceStore::program().text("last_vehicle_adapter"); },
                     [] { (void)PreferenceStore::program().flag("software_updates_automatic"); },
                     [] { PreferenceStore::program().setText("last_vehicle_adapter", "eth1"); }}) {
                try {
                    call();
                    outcomes += "no error;";
                } catch (const FileSystemError& error) {
                    outcomes += std::string(error.what()).find("not a regular file") != std::string::npos
                                    ? "refused;"
                                    : std::string(error.what()) + ";";
                }
            }
            return outcomes;
        });
        if (calls.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::_Exit(3); // the thread is stuck in the FIFO: end the child with it
        }
        return calls.get();
    });
    EXPECT_EQ(answer, "refused;refused;refused;");
}

namespace {

enum class HandEdit {
    renamed, ///< an editor that saves a new file and renames it over the old one
    inPlace, ///< an editor that rewrites the file itself
};

void saveAsAnEditorWould(const std::filesystem::path& file, const std::string& content, HandEdit edit) {
    if (edit == HandEdit::renamed) {
        const auto saved = file.parent_path() / "editor-save.tmp";
        writeBytes(saved, content);
        std::filesystem::rename(saved, file);
    } else {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
}

} // namespace

// A hand edit saved while the store writes a change (after it read the file, before its rename)
// stays: the store sees the file changed and makes its change again on what the user saved.
TEST(PreferenceStoreFile, aHandEditSavedDuringAChangeIsKept) {
    for (const HandEdit edit : {HandEdit::renamed, HandEdit::inPlace}) {
        SCOPED_TRACE(edit == HandEdit::renamed ? "renamed" : "in place");
        TempDir dir;
        const auto file = dir / "settings.conf";
        writeBytes(file, "[General]\nk=before\n");
        PreferenceStore store(file);
        int rechecks = 0;
        store.setBeforeRecheck([&] {
            if (++rechecks == 1) {
                saveAsAnEditorWould(file, "[General]\nk=before\nedited=by hand\n", edit);
            }
        });
        store.setText("k", "changed");
        EXPECT_EQ(rechecks, 2);
        EXPECT_EQ(readByQSettings(file, "edited"), "by hand");
        EXPECT_EQ(readByQSettings(file, "k"), "changed");

        // A file that changes before every rename is left as the editor saved it last.
        store.setBeforeRecheck(
            [&] { saveAsAnEditorWould(file, "[General]\nedited=" + std::to_string(++rechecks) + "\n", edit); });
        EXPECT_THROW(store.setText("k", "again"), FileSystemError);
        EXPECT_EQ(readFile(file), "[General]\nedited=" + std::to_string(rechecks) + "\n");
        for (const auto& name : test::entryNames(dir.path())) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << ": no temporary stays";
        }
    }
}

namespace {

constexpr uid_t kNobody = 65534;

/// Runs `work` in a child as the user nobody when this process is root, as itself otherwise.
std::string asAnotherUser(const std::function<std::string()>& work) {
    return inChild([&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            return std::string("<cannot become nobody>");
        }
        return work();
    });
}

struct UnwritableCase {
    const char* name;
    bool needsRoot;
    /// Makes the file the user may not write and returns the path the user's store uses.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
};

} // namespace

// A file the user may not write is refused with an error that says so, and stays as it was, though
// its folder would let a rename replace it; QSettings refuses it too.
TEST(PreferenceStoreFile, aFileTheUserMayNotWriteIsRefusedAsQSettingsRefusesIt) {
    const UnwritableCase cases[] = {
        {"mode 0444", false,
         [](const std::filesystem::path& folder) {
             const auto file = folder / "settings.conf";
             writeBytes(file, "[General]\nk=v\n");
             (void)!::chown(file.c_str(), ::geteuid() == 0 ? kNobody : ::geteuid(), static_cast<gid_t>(-1));
             ::chmod(file.c_str(), 0444);
             return file;
         }},
        {"a root-owned file behind a symbolic link", true,
         [](const std::filesystem::path& folder) {
             const auto file = folder / "root-owned.conf";
             writeBytes(file, "[General]\nk=v\n");
             ::chmod(file.c_str(), 0644);
             const auto link = folder / "settings.conf";
             std::filesystem::create_symlink(file, link);
             return link;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // only root makes a file of another user
        }
        TempDir dir;
        ::chmod(dir.path().c_str(), 0777); // the user may make, rename and remove files here
        const auto path = c.make(dir.path());
        const auto target = std::filesystem::canonical(path);
        const std::string before = readFile(target);
        struct stat was {};
        ASSERT_EQ(::stat(target.c_str(), &was), 0);

        const std::string answer = asAnotherUser([&] {
            std::string outcome;
            try {
                PreferenceStore(path).setText("k", "changed");
                outcome = "written";
            } catch (const FileSystemError& error) {
                outcome = std::string(error.what()).find("not writable") != std::string::npos ? "refused"
                                                                                              : error.what();
            }
            QSettings settings(QString::fromStdString(path.string()), QSettings::IniFormat);
            settings.setValue("k", "by QSettings");
            settings.sync();
            return outcome +
                   (settings.status() == QSettings::AccessError ? " and QSettings refused" : " but QSettings wrote");
        });
        EXPECT_EQ(answer, "refused and QSettings refused");
        EXPECT_EQ(readFile(target), before);
        struct stat now {};
        ASSERT_EQ(::stat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "the file was replaced";
    }
}
