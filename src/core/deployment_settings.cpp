#include "core/deployment_settings.h"

#include "core/atomic_file.h"
#include "core/error.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdlib>
#include <system_error>

namespace kelvara {

DeploymentSettings::Locations DeploymentSettings::Locations::ofThisProcess() {
    Locations result;
    if (const char* path = std::getenv(kEnvironmentVariable); path && *path) {
        result.fromEnvironment = std::filesystem::path(path);
    }
    const auto config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty()) {
        result.userConfigFolder = std::filesystem::path(config.toStdString()) / "kelvara";
    }
    if (QCoreApplication::instance()) {
        result.programDataFolder = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data";
    }
    return result;
}

DeploymentSettings DeploymentSettings::load(const Locations& locations) {
    if (locations.fromEnvironment) {
        return loadFile(*locations.fromEnvironment);
    }
    std::string searched;
    for (const auto& folder : {locations.userConfigFolder, locations.programDataFolder}) {
        if (!folder) {
            continue;
        }
        const auto candidate = *folder / kFileName;
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            return loadFile(candidate);
        }
        searched += (searched.empty() ? "" : ", ") + candidate.string();
    }
    DeploymentSettings settings;
    settings.m_problem = searched.empty() ? std::string("no deployment file was found")
                                          : "no deployment file was found (looked for " + searched + ")";
    return settings;
}

DeploymentSettings DeploymentSettings::loadFile(const std::filesystem::path& path) {
    DeploymentSettings settings;
    settings.m_source = path;
    try {
        auto values = parseJson(readFile(path), path.filename().string());
        if (!values.is_object()) {
            throw FormatError("the deployment file must hold a JSON object");
        }
        settings.m_values = std::move(values);
    } catch (const Error& e) {
        settings.m_problem = std::string("the deployment file could not be read: ") + e.what();
    }
    return settings;
}

DeploymentSettings DeploymentSettings::fromJson(Json values) {
    DeploymentSettings settings;
    if (values.is_object()) {
        settings.m_values = std::move(values);
    } else {
        settings.m_problem = "the deployment settings are not a JSON object";
    }
    return settings;
}

const Json* DeploymentSettings::find(std::string_view key) const {
    const auto it = m_values.find(std::string(key));
    if (it == m_values.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

void DeploymentSettings::missing(std::string_view key, std::string_view problem) const {
    std::string where;
    if (!m_problem.empty()) {
        where = " (" + m_problem + ")";
    } else if (m_source) {
        where = " in " + m_source->string();
    }
    throw StateError("Deployment setting \"" + std::string(key) + "\" " + std::string(problem) + where + ".",
                     ErrorReason::deploymentSetting);
}

std::string DeploymentSettings::requireText(std::string_view key) const {
    const auto* value = find(key);
    if (!value) {
        missing(key, "is not set");
    }
    if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
        missing(key, "must be a non-empty text");
    }
    return value->get<std::string>();
}

const Json& DeploymentSettings::requireObject(std::string_view key) const {
    const auto* value = find(key);
    if (!value) {
        missing(key, "is not set");
    }
    if (!value->is_object()) {
        missing(key, "must be a JSON object");
    }
    return *value;
}

} // namespace kelvara
