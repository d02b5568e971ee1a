#include "host/update_relaunch.h"

#include "core/text.h"
#include "host/caller_stream.h"
#include "host/plain_process.h"
#include "host/update_install_mode.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace kelvara {
namespace {

/// pkexec's own results: the approval dialog was dismissed, or the approval was not given.
constexpr int kApprovalDismissed = 126;
constexpr int kNotApproved = 127;
constexpr std::size_t kMaxResultDigits = 6;

/// How the install ended for the user: the sentence, and whether it is the last word on it.
struct AwaitedOutcome {
    std::string text;
    bool final{true};
};

/// The outcome the elevated mode reported: its sentence and code, the last two lines it wrote.
std::optional<AwaitedOutcome> reportedOutcome(const std::string& output) {
    std::istringstream lines(output);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) {
        if (!trimmed(line).empty()) {
            said.push_back(trimmed(line));
        }
    }
    const auto result = said.size() < 2 || said.back().size() > kMaxResultDigits ? std::nullopt
                                                                                 : parseDecimalInteger(said.back());
    if (!result) {
        return std::nullopt;
    }
    return AwaitedOutcome{said[said.size() - 2], *result != static_cast<int>(UpdateInstallResult::stillInstalling)};
}

AwaitedOutcome outcomeOf(const std::optional<PlainProcessResult>& ran) {
    if (!ran) {
        return {"The update was not installed: the install did not start or did not end in time."};
    }
    if (const auto reported = reportedOutcome(ran->standardOutput)) {
        return *reported;
    }
    switch (ran->exitCode) {
    case kApprovalDismissed:
        return {"The update was not installed: the request for administrator approval was dismissed."};
    case kNotApproved:
        return {"The update was not installed: administrator approval was not given."};
    default:
        return {"The update was not installed: the install ended without a result (exit " +
                std::to_string(ran->exitCode) + ")."};
    }
}

/// The downloaded package and the folder the download made for it, whatever the install did.
void removeUserPackage(const std::filesystem::path& package) {
    std::error_code ignored;
    std::filesystem::remove(package, ignored);
    std::filesystem::remove(package.parent_path(), ignored); // only when empty
}

void keepOutcome(const AwaitUpdateInstallOptions& options, const std::string& outcome, std::ostream& messages) {
    try {
        PreferenceStore store = options.preferences ? PreferenceStore(*options.preferences)
                                                    : PreferenceStore::program();
        store.makeFolder();
        store.setText(kUpdateOutcomePreference, outcome);
    } catch (const Error& error) {
        messages << "The update's outcome cannot be kept for the next start: " << error.what() << '\n';
    }
}

} // namespace

void restartProgram(const std::string& program) {
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    // The window starts with the handling of these signals that a start from the desktop gives it.
    const auto pipe = ::signal(SIGPIPE, SIG_DFL);
    const auto backgroundOutput = ::signal(SIGTTOU, SIG_DFL);
    ::execve(program.c_str(), argv, environ);
    ::signal(SIGPIPE, pipe);
    ::signal(SIGTTOU, backgroundOutput);
}

int awaitUpdateInstall(const std::vector<std::string>& arguments, std::ostream& messages,
                       const AwaitUpdateInstallOptions& options) {
    const std::vector<std::string> install(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    const auto request = parseUpdateInstallArguments(install, ExpectedPackage::ofThisBuild());
    if (!isAwaitUpdateInstallMode(arguments) || !request) {
        messages << "The update install was given arguments it does not take.\n";
        return 2;
    }
    std::vector<std::string> elevated{"--disable-internal-agent", options.program};
    elevated.insert(elevated.end(), install.begin(), install.end());
    const auto ran = runPlainProcess(
        options.pkexec, elevated,
        PlainProcessOptions{.limit = options.limit,
                            .captureOutput = true,
                            .onOutput = [&messages](std::string_view piece) { messages << piece << std::flush; }});
    const auto outcome = outcomeOf(ran);
    if (outcome.final) {
        keepOutcome(options, outcome.text, messages);
    }
    removeUserPackage(request->packagePath);
    messages << outcome.text << '\n' << std::flush;
    options.restart(options.program);
    messages << "The program could not start again; start it yourself.\n";
    return 1;
}

int runAwaitUpdateInstallMode(const std::vector<std::string>& arguments, const AwaitUpdateInstallOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    CallerStream messages(STDERR_FILENO);
    return awaitUpdateInstall(arguments, messages, options);
}

TakenUpdateOutcome takeUpdateOutcome(PreferenceStore& preferences, const std::filesystem::path& record) {
    // Almost every start has no outcome to show: it reads without the lock, so a first start,
    // before the settings folder exists, makes nothing.
    auto recorded = readUpdateOutcomeRecord(record);
    if (recorded && recorded->user != ::getuid()) {
        recorded.reset();
    }
    const auto recordPending = [&] {
        return recorded && preferences.text(kUpdateOutcomeTakenPreference) != recorded->id;
    };
    const auto pending = [&] {
        const auto own = preferences.text(kUpdateOutcomePreference);
        return (own && !own->empty()) || recordPending();
    };
    if (!pending()) {
        return {};
    }
    // Taken under the store's lock, so that two windows starting at once show it once between them;
    // the window's thread never waits for another instance's hold of it.
    preferences.makeFolder();
    const auto lock = FileLock::tryAcquire(preferences.lockFile());
    if (!lock) {
        return {.lockBusy = true};
    }
    if (!pending()) {
        return {};
    }
    TakenUpdateOutcome taken;
    if (auto own = preferences.text(kUpdateOutcomePreference); own && !own->empty()) {
        taken.text = std::move(own);
        preferences.setText(*lock, kUpdateOutcomePreference, "");
    } else {
        taken.text = recorded->text;
    }
    // The user's own copy of an outcome comes after root's record of the same install.
    if (recordPending()) {
        preferences.setText(*lock, kUpdateOutcomeTakenPreference, recorded->id);
    }
    return taken;
}

} // namespace kelvara
