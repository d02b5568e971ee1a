#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

/// The application's data folder: `data/` beside the running program.
std::filesystem::path applicationDataFolder();

/// The asset manifest: the paths, relative to `dataFolder` and in plain text order, of every
/// regular file under `dataFolder/assets` ("assets/profiles/volvo_cma.json"). Symbolic links are
/// not followed, so nothing outside the data folder is ever listed.
std::vector<std::string> assetManifest(const std::filesystem::path& dataFolder);

} // namespace kelvara
