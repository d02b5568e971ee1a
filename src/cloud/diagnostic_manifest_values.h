#pragma once

#include "core/json.h"
#include "journal/diagnostic_manifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Tolerant readers of queue manifests and captures: these files come from other writers and
// older versions, so a missing or mistyped member reads as its neutral value instead of failing.
namespace kelvara::detail {

/// The text form of a member ("" when absent).
std::string manifestText(const Json& manifest, std::string_view key);
/// True when "state" is the text `state`.
bool hasState(const Json& manifest, std::string_view state);
/// The names of "files" (empty when absent or not a list).
std::vector<std::string> listedFiles(const Json& manifest);
/// True when the member is the boolean true.
bool isFlagSet(const Json& manifest, std::string_view key);
/// {"test_id": testId}, the data of most queue log lines.
Json testIdData(const std::string& testId);

/// Creates a folder with its parents; FileSystemError names it on failure.
void createFolder(const std::filesystem::path& folder);

/// The names, without `ending`, of the regular files in `folder` whose names end with it, in
/// listing order; links and folders are ignored. Empty when the folder does not exist; a listing
/// error is a FileSystemError that names `what`.
std::vector<std::string> fileStemsEndingWith(const std::filesystem::path& folder, std::string_view ending,
                                             std::string_view what);

} // namespace kelvara::detail
