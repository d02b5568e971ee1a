#pragma once

#include "models/diagnostic_profile.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The preference that service staff set to replace shipped profiles by id.
inline constexpr const char* kProfileOverridesPreference = "desktop_profile_overrides_v1";

/// Loads the diagnostic profiles shipped under `assets/profiles/` and applies the override list.
class ProfileRepository {
public:
    /// Reads the override preference's text; none when it is not set.
    using OverrideReader = std::function<std::optional<std::string>()>;

    explicit ProfileRepository(std::filesystem::path dataFolder, OverrideReader overrides = readOverridePreference);

    /// Shipped profiles by sorted path (a later file with the same id takes the earlier one's
    /// place), then overrides: a Mercedes-Benz override is merged with the shipped profile, any
    /// other replaces it whole, and an unknown id is appended. Asset, JSON and profile errors raise.
    [[nodiscard]] QCoro::Task<std::vector<DiagnosticProfile>> load() const;

    /// The preference from the application's settings store.
    static std::optional<std::string> readOverridePreference();

private:
    std::filesystem::path m_dataFolder;
    OverrideReader m_overrides;
};

} // namespace kelvara
