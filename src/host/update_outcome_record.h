#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// Where root keeps the outcome of the last install, for the window of the user who asked for it:
/// the user's own copy of it is lost when the user's side of the install is killed or cannot write
/// its settings, while root's install goes on to its end.
inline const std::filesystem::path kUpdateOutcomeRecordFile{"/var/lib/kelvara-desktop/update-outcome.json"};

/// How one install ended, as root recorded it.
struct UpdateOutcomeRecord {
    std::string id;      ///< new for every install: tells a shown outcome from one not yet shown
    uid_t user{0};       ///< who asked for the install
    std::string version; ///< the update it was to install
    int result{0};       ///< its UpdateInstallResult, or kSystemFailureBase + errno
    std::string text;    ///< the outcome's sentence

    bool operator==(const UpdateOutcomeRecord&) const = default;
};

/// A new install's id: 32 lower-case hexadecimal digits.
std::string newUpdateOutcomeId();

/// Whether `text` has the form of an install's id.
bool isUpdateOutcomeId(std::string_view text);

/// Replaces the record at `file` atomically, readable by everyone and written by root alone; its
/// folder is made when missing. FileSystemError when it cannot be written.
void writeUpdateOutcomeRecord(const std::filesystem::path& file, const UpdateOutcomeRecord& record);

/// The record at `file`; none when there is none, or it is not a regular file of a well-formed
/// record within a few kilobytes. Reads without waiting for anything.
std::optional<UpdateOutcomeRecord> readUpdateOutcomeRecord(const std::filesystem::path& file);

} // namespace kelvara
