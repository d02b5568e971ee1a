#pragma once

#include "models/diagnostic_profile.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The preference that service staff set to replace shipped profiles by id.
inline constexpr const char* kProfileOverridesPreference = "desktop_profile_overrides_v1";

/// Loads the diagnostic profiles shipped under `assets/profiles/` and applies the override list.
class ProfileRepository {
public:
    /// Reads the override preference's text; none when it is not set. Raises when it cannot be read.
    using OverrideReader = std::function<std::optional<std::string>()>;
    /// Told of each override that was ignored, with what names it.
    using Warn = std::function<void(std::string_view message, const Json& data)>;

    explicit ProfileRepository(std::filesystem::path dataFolder, OverrideReader overrides = readOverridePreference,
                               Warn warn = {});

    /// Shipped profiles by sorted path (a later file with the same id takes the earlier one's
    /// place), then overrides: a Mercedes-Benz override is merged with the shipped profile, any
    /// other replaces it whole, and an unknown id is appended. Asset, JSON and shipped profile
    /// errors raise. An override preference that cannot be read, or is not a JSON list, is ignored
    /// whole, an entry of the list that is not a profile alone; each is told to `warn`.
    [[nodiscard]] QCoro::Task<std::vector<DiagnosticProfile>> load() const;

    /// The preference from the application's settings store.
    static std::optional<std::string> readOverridePreference();

private:
    std::optional<Json> readOverrides() const;
    void warn(std::string_view message, Json data) const;

    std::filesystem::path m_dataFolder;
    OverrideReader m_overrides;
    Warn m_warn;
};

} // namespace kelvara
