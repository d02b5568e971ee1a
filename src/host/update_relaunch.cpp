#include "host/update_relaunch.h"

#include "core/text.h"
#include "host/plain_process.h"
#include "host/update_install_mode.h"

#include <unistd.h>

#include <sstream>

extern char** environ;

namespace kelvara {
namespace {

/// pkexec's own results: the approval dialog was dismissed, or the approval was not given.
constexpr int kApprovalDismissed = 126;
constexpr int kNotApproved = 127;
constexpr std::size_t kMaxResultDigits = 6;

/// The outcome the elevated mode reported: its sentence and code, the last two lines it wrote.
std::optional<std::string> reportedOutcome(const std::string& output) {
    std::istringstream lines(output);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) {
        if (!trimmed(line).empty()) {
            said.push_back(trimmed(line));
        }
    }
    if (said.size() < 2 || said.back().size() > kMaxResultDigits || !parseDecimalInteger(said.back())) {
        return std::nullopt;
    }
    return said[said.size() - 2];
}

std::string outcomeOf(const std::optional<PlainProcessResult>& ran) {
    if (!ran) {
        return "The update was not installed: the install did not start or did not end in time.";
    }
    if (const auto reported = reportedOutcome(ran->standardOutput)) {
        return *reported;
    }
    switch (ran->exitCode) {
    case kApprovalDismissed:
        return "The update was not installed: the request for administrator approval was dismissed.";
    case kNotApproved:
        return "The update was not installed: administrator approval was not given.";
    default:
        return "The update was not installed: the install ended without a result (exit " +
               std::to_string(ran->exitCode) + ").";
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
    ::execve(program.c_str(), argv, environ);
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
    const std::string outcome = outcomeOf(ran);
    messages << outcome << '\n';
    keepOutcome(options, outcome, messages);
    removeUserPackage(request->packagePath);
    options.restart(options.program);
    messages << "The program could not start again; start it yourself.\n";
    return 1;
}

std::optional<std::string> takeUpdateOutcome(PreferenceStore& preferences) {
    // Almost every start has no outcome to show: it reads the file without its lock, so a first
    // start, before the settings folder exists, and the window's thread wait for nothing.
    if (const auto unlocked = preferences.text(kUpdateOutcomePreference); !unlocked || unlocked->empty()) {
        return std::nullopt;
    }
    // Taken under the store's lock, so that two windows starting at once show it once between them.
    const auto lock = FileLock::acquireWithin(preferences.lockFile(), PreferenceStore::kLockWaitLimit);
    auto outcome = preferences.text(kUpdateOutcomePreference);
    if (!outcome || outcome->empty()) {
        return std::nullopt;
    }
    preferences.setText(lock, kUpdateOutcomePreference, "");
    return outcome;
}

} // namespace kelvara
