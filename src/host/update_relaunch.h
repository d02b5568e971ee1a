#pragma once

#include "core/paths.h"
#include "core/preference_store.h"
#include "host/update_outcome_record.h"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The switch of the user's side of an update install: it runs the elevated install, waits for
/// it, keeps its outcome and starts the program again. Its other arguments are the install's.
inline constexpr std::string_view kAwaitUpdateInstallSwitch = "--await-update-install";

/// The preference that holds the last install's outcome in words until the window has shown it.
inline constexpr const char* kUpdateOutcomePreference = "software_update_outcome";
/// The preference that holds the id of the last outcome root recorded that the window has taken.
inline constexpr const char* kUpdateOutcomeTakenPreference = "software_update_outcome_taken";

inline bool isAwaitUpdateInstallMode(const std::vector<std::string>& arguments) {
    return !arguments.empty() && arguments.front() == kAwaitUpdateInstallSwitch;
}

/// Replaces this process with `program`, started without arguments in this process's environment;
/// returns only when that failed.
void restartProgram(const std::string& program);

/// What the user's side of the install may be given besides its arguments. The program always
/// runs with the defaults; tests replace them.
struct AwaitUpdateInstallOptions {
    std::string pkexec{"/usr/bin/pkexec"};
    /// The program that pkexec runs elevated and that starts again afterwards: this one, so the
    /// version dpkg put at its path, or the old one when nothing was installed.
    std::string program{runningExecutable()};
    /// Approval, copy, checks and dpkg together; the elevated side keeps its own limits within it.
    std::chrono::milliseconds limit{std::chrono::hours(1)};
    /// Where the outcome is kept for the next start; none: the program's own preferences.
    std::optional<std::filesystem::path> preferences{};
    std::function<void(const std::string& program)> restart{restartProgram};
};

/// Runs the elevated install of `arguments` (kAwaitUpdateInstallSwitch and the install mode's
/// arguments) through pkexec as this user, relays what it writes to `messages`, keeps the outcome
/// in words in the user's preferences (unless the install goes on without it: root's record tells
/// the outcome then), removes the user's package and its folder, says the outcome last and starts
/// the program again. Returns only when the program could not start again: 1, or 2 for arguments
/// that are not an install's.
int awaitUpdateInstall(const std::vector<std::string>& arguments, std::ostream& messages,
                       const AwaitUpdateInstallOptions& options = {});

/// The user's side as the program runs it: standard error through a CallerStream, and neither a
/// reader of it that went away nor a terminal that stops background writers can end or stop it
/// before the outcome is kept.
int runAwaitUpdateInstallMode(const std::vector<std::string>& arguments, const AwaitUpdateInstallOptions& options = {});

/// An outcome taken from the preferences or root's record.
struct TakenUpdateOutcome {
    std::optional<std::string> text{}; ///< none: nothing to show
    bool lockBusy{false};              ///< another instance holds the preferences' lock: try again later
};

/// The outcome of the last install, once: the user's own copy when there is one, else the one root
/// recorded in `record` for this user when it was not taken before. It never waits for the
/// preferences' lock. FileSystemError or FormatError when the preferences cannot be read or changed.
TakenUpdateOutcome takeUpdateOutcome(PreferenceStore& preferences,
                                     const std::filesystem::path& record = kUpdateOutcomeRecordFile);

} // namespace kelvara
