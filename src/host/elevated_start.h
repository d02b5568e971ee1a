#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvara {

/// The result code of an elevated start that asked for anything but an elevated mode.
inline constexpr int kElevatedStartRefused = 50;

/// Whether this process has root's rights (effective user 0) or was started through pkexec.
bool isElevatedStart();

/// Whether the arguments (without the program's name) ask for one of the modes polkit names.
bool isElevatedMode(const std::vector<std::string>& arguments);

/// Removes every variable through which Qt or QML would load code or change what it does (names
/// that start with "QT" or "QML"), so that none reaches anything an elevated mode runs.
void removeQtEnvironment();

/// A setting of the process that an elevated mode could not put back for itself and its children.
struct UnsetProcessSetting {
    std::string name; ///< "limit on open files", "niceness"
    int error{0};     ///< the errno of the refused call

    /// "The limit on open files cannot be set: Operation not permitted."
    std::string text() const;
};

/// Puts back what a caller may have changed of the process that pkexec hands on, so that nothing
/// root writes or runs depends on who asked for it: the file mode mask becomes 022, no signal is
/// blocked, every signal is at its default but those of a terminal (interrupt, quit, hang-up,
/// stop, background input and output) and of a closed pipe, which are ignored, no interval timer
/// runs, the limits on stack, address space, data, open files, processes, file size and CPU time
/// are raised to at least the system's usual ones, no core file is written, and niceness,
/// scheduling policy, I/O class, CPU affinity and out-of-memory score adjustment are a fresh
/// process's. The first setting that could not be made, none when all were.
std::optional<UnsetProcessSetting> resetInheritedProcessState();

/// What the program does when it is elevated or asked for an elevated mode: removes the Qt
/// variables and runs the network preparation or the update install; any other command line
/// (the window, Qt's own options) is refused with a text on `messages` and kElevatedStartRefused
/// as the last line of `out`, before Qt or any plug-in loads. A limit that `unset` names is
/// refused the same way before either mode starts, with kSystemFailureBase + its errno.
int runElevatedModes(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                     const std::optional<UnsetProcessSetting>& unset = std::nullopt);

/// The refusal of an elevated mode that runs without a setting it needs: the text on `messages`,
/// and on `out` before its code, kSystemFailureBase + the errno.
int refuseUnsetSetting(const UnsetProcessSetting& unset, std::ostream& out, std::ostream& messages);

} // namespace kelvara
