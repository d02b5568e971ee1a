#include "protocol/tls/vehicle_tls_store.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/file_lock.h"
#include "core/hex.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/strict_base64.h"
#include "models/diagnostic_profile.h"
#include "platform/crypto.h"

#include <system_error>

namespace kelvara {
namespace {

constexpr const char* kInvalidIdentity = "Invalid vehicle TLS identity.";
constexpr const char* kInvalidStored = "Stored vehicle TLS identity is invalid; replacement refused.";
constexpr const char* kReplacementRefused = "Vehicle gateway certificate changed; automatic replacement refused.";
constexpr const char* kTrustBasis = "firstUseDirectWiredLinkThenVinAndEcuIdentity";

std::uint16_t checkedGateway(std::int64_t gateway) {
    if (gateway < 0 || gateway > 0xFFFF) {
        throw FormatError(kInvalidIdentity, ErrorReason::secureConnection);
    }
    return static_cast<std::uint16_t>(gateway);
}

/// A pin reached through a symbolic link could live anywhere; only plain files and folders count.
void refuseSymlink(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
        throw FormatError(kInvalidStored, ErrorReason::secureConnection);
    }
}

bool isNumberEqualTo(const Json* value, std::int64_t expected) {
    if (value == nullptr || !value->is_number()) {
        return false;
    }
    return isJsonInteger(*value) ? value->get<std::int64_t>() == expected
                                 : value->get<double>() == static_cast<double>(expected);
}

bool isTextEqualTo(const Json* value, const std::string& expected) {
    return value != nullptr && value->is_string() && value->get<std::string>() == expected;
}

const Json* memberOrNull(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

std::string pinVin(std::string_view vin) {
    std::string normalized = toUpperAscii(trimmed(vin));
    if (!isValidVin(normalized)) {
        throw FormatError(kInvalidIdentity, ErrorReason::secureConnection);
    }
    return normalized;
}

VehicleTlsStore::VehicleTlsStore(std::filesystem::path root, Clock& clock) : m_root(std::move(root)), m_clock(&clock) {}

std::filesystem::path VehicleTlsStore::defaultRoot() {
    const auto folder = applicationSupportFolder();
    if (!folder) {
        throw FileSystemError("The system reports no application-support folder", "vehicle_tls",
                              ErrorReason::secureConnection);
    }
    return *folder / "vehicle_tls";
}

std::filesystem::path VehicleTlsStore::pinFile(std::string_view vin, std::int64_t gateway) const {
    const std::string folder = pinVin(vin);
    const std::uint16_t address = checkedGateway(gateway);
    return m_root / folder / ("gateway_" + hex16(address) + ".json");
}

std::optional<Json> VehicleTlsStore::load(std::string_view vin, std::int64_t gateway) const {
    const auto path = pinFile(vin, gateway);
    refuseSymlink(path.parent_path());
    refuseSymlink(path);
    // What a killed save left; a live save's temporary stays.
    removeStaleTemporaries(path.parent_path());
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    // The file holds the certificate; parser messages quote what they read, so they stay out.
    Json record;
    try {
        record = Json::parse(readFile(path));
    } catch (const Json::exception&) {
        throw FormatError("Stored vehicle TLS identity is not valid JSON.", ErrorReason::secureConnection);
    }
    if (!record.is_object()) {
        throw FormatError("Stored vehicle TLS identity is not a JSON object.", ErrorReason::secureConnection);
    }
    const std::string certificateText = requireString(record, "certificateDer");
    const auto der = decodeStrictBase64(certificateText);
    if (!der) {
        throw FormatError("Stored vehicle TLS identity has a certificate that is not Base64.",
                          ErrorReason::secureConnection);
    }
    const bool valid = isNumberEqualTo(memberOrNull(record, "schemaVersion"), 1) &&
                       isTextEqualTo(memberOrNull(record, "vin"), pinVin(vin)) &&
                       isNumberEqualTo(memberOrNull(record, "gateway"), gateway) &&
                       isTextEqualTo(memberOrNull(record, "sha256"), sha256Hex(*der));
    if (!valid) {
        throw FormatError(kInvalidStored, ErrorReason::secureConnection);
    }
    return record;
}

void VehicleTlsStore::save(std::string_view vin, std::int64_t gateway, QByteArrayView certificateDer) const {
    const auto path = pinFile(vin, gateway);
    refuseSymlink(path.parent_path());
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        throw FileSystemError("Cannot create folder (OS Error: " + error.message() + ")", path.parent_path().string(),
                              ErrorReason::secureConnection);
    }
    auto lockPath = path;
    lockPath += ".lock";
    auto lock = FileLock::tryAcquire(lockPath);
    if (!lock) {
        throw FileSystemError("Vehicle TLS pin is being saved by another process", lockPath.string(),
                              ErrorReason::secureConnection);
    }
    // Under the lock no other save is writing: every temporary of this pin is a leftover.
    removeTemporariesOf(path);
    // Another process may have saved this pin since the connection loaded it.
    const auto existing = load(vin, gateway);
    if (!existing) {
        writeFileAtomically(path, pinFileContent(vin, gateway, certificateDer, m_clock->utcNow()));
        return;
    }
    if (!isTextEqualTo(memberOrNull(*existing, "sha256"), sha256Hex(certificateDer))) {
        throw TlsHandshakeError(kReplacementRefused);
    }
}

std::string VehicleTlsStore::pinFileContent(std::string_view vin, std::int64_t gateway, QByteArrayView certificateDer,
                                            UtcTime enrolled) {
    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["vin"] = pinVin(vin);
    record["gateway"] = checkedGateway(gateway);
    record["sha256"] = sha256Hex(certificateDer);
    record["certificateDer"] = encodeBase64(certificateDer);
    record["enrolledUtc"] = formatIso8601(enrolled);
    record["trustBasis"] = kTrustBasis;
    record["manufacturerRootVerified"] = false;
    return dumpCompact(record);
}

} // namespace kelvara
