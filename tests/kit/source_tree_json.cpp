#include "kit/source_tree_json.h"

#include "core/atomic_file.h"
#include "kelvara_build_paths.h"

#include <filesystem>

namespace kelvara::test {

Json sourceTreeJson(const std::string& relative) {
    return parseJson(readFile(std::filesystem::path(KELVARA_SOURCE_DIR) / relative), relative);
}

} // namespace kelvara::test
