#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/utc_time.h"

#include <QByteArrayView>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// The one form of a VIN that names a pin folder: trimmed and upper-cased. FormatError
/// "Invalid vehicle TLS identity." unless it is a valid VIN.
std::string pinVin(std::string_view vin);

/// The saved vehicle certificate pins: one compact JSON file per VIN and gateway address,
/// `root`/<VIN>/gateway_<XXXX>.json. A saved pin is never replaced or deleted; several running
/// instances may share the folder, so a save happens only under the pin's lock file.
class VehicleTlsStore {
public:
    /// `clock` stamps "enrolledUtc" and tells the binding what "now" is for validity checks.
    explicit VehicleTlsStore(std::filesystem::path root, Clock& clock = Clock::system());

    /// "vehicle_tls" in the application-support folder of this user.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return m_root; }
    Clock& clock() const { return *m_clock; }

    /// The pin file of a VIN and gateway; FormatError "Invalid vehicle TLS identity." for a VIN
    /// that is not valid or an address outside 0 to 0xFFFF.
    std::filesystem::path pinFile(std::string_view vin, std::int64_t gateway) const;

    /// The saved record, or none when no pin exists. A file that does not check out fails with
    /// a FormatError and is left as it is.
    std::optional<Json> load(std::string_view vin, std::int64_t gateway) const;

    /// Saves the pin for `certificateDer` under the lock file, once: the same certificate again
    /// changes nothing, another one is refused. A lock held elsewhere fails at once.
    void save(std::string_view vin, std::int64_t gateway, QByteArrayView certificateDer) const;

    /// The exact bytes of a pin file.
    static std::string pinFileContent(std::string_view vin, std::int64_t gateway, QByteArrayView certificateDer,
                                      UtcTime enrolled);

private:
    std::filesystem::path m_root;
    Clock* m_clock;
};

} // namespace kelvara
