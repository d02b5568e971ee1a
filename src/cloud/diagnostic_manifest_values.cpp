#include "cloud/diagnostic_manifest_values.h"

#include "core/error.h"

#include <system_error>

namespace kelvara::detail {

std::string manifestText(const Json& manifest, std::string_view key) {
    const auto found = manifest.find(key);
    return found == manifest.end() ? std::string() : jsonText(*found);
}

bool hasState(const Json& manifest, std::string_view state) {
    const auto found = manifest.find("state");
    return found != manifest.end() && found->is_string() && found->get_ref<const std::string&>() == state;
}

std::vector<std::string> listedFiles(const Json& manifest) {
    std::vector<std::string> names;
    const auto found = manifest.find("files");
    if (found == manifest.end() || !found->is_array()) {
        return names;
    }
    for (const Json& name : *found) {
        names.push_back(jsonText(name));
    }
    return names;
}

bool isFlagSet(const Json& manifest, std::string_view key) {
    const auto found = manifest.find(key);
    return found != manifest.end() && found->is_boolean() && found->get<bool>();
}

Json testIdData(const std::string& testId) {
    return Json{{"test_id", testId}};
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Cannot create folder (" + error.message() + ")", folder.string());
    }
}

std::vector<std::string> fileStemsEndingWith(const std::filesystem::path& folder, std::string_view ending,
                                             std::string_view what) {
    std::vector<std::string> stems;
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return stems;
    }
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->is_symlink(error) || !it->is_regular_file(error) || name.size() <= ending.size() ||
            !name.ends_with(ending)) {
            continue;
        }
        stems.push_back(name.substr(0, name.size() - ending.size()));
    }
    if (error) {
        throw FileSystemError("Cannot list " + std::string(what) + " (" + error.message() + ")", folder.string());
    }
    return stems;
}

} // namespace kelvara::detail
