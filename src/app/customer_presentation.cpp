#include "app/customer_presentation.h"

#include "core/error.h"
#include "core/text.h"
#include "models/mercedes_company_exception.h"
#include "platform/system_name.h"
#include "protocol/network/network_inventory_exception.h"
#include "session/vehicle_connection.h"
#include "session/vehicle_network_preparation.h"

#include <optional>
#include <span>
#include <vector>

namespace kelvara {

namespace {

// The shared failure kinds' text forms begin with these names ("FileSystemException: ..."); the
// rows for outside texts look for them in the lower-cased text, so a quoted failure keeps its kind.
constexpr std::string_view kFileSystemMarker = "filesystemexception";
constexpr std::string_view kSocketMarker = "socketexception";
constexpr std::string_view kHttpClientMarker = "clientexception";

constexpr std::string_view kCompanyMarker = "MercedesCompanyException(";

constexpr std::string_view kUpdateRefusal = "The application is preparing an update. Please wait for it to reopen.";

// The customer texts that both the reasons and the key words of outside texts lead to.
constexpr std::string_view kStorage = "Diagnostic files could not be saved on this computer. Check available disk "
                                      "space and contact Kelvara support if the problem continues.";
constexpr std::string_view kVinMismatch =
    "The connected vehicle does not match the selected VIN. Check the vehicle and start a new test.";
constexpr std::string_view kInvalidVin = "Enter a valid 17-character VIN for this vehicle.";
constexpr std::string_view kCapacities =
    "Check the battery capacities. Both must be positive, and usable capacity cannot exceed gross capacity.";
constexpr std::string_view kRegistration = "Enter a valid registration number.";
constexpr std::string_view kNotElectric = "This vehicle is not confirmed as fully electric. Check its details or "
                                          "select a supported electric vehicle manually.";
constexpr std::string_view kUnsupported =
    "This vehicle is not currently supported for wired testing. Check the model before continuing.";
constexpr std::string_view kLookupFailed =
    "We could not look up this vehicle. Check the registration and internet connection, or select it manually.";
constexpr std::string_view kServiceSetup =
    "Wired testing for this model needs a service setup. Contact Kelvara support.";
constexpr std::string_view kAdapterSetup = "Check the vehicle cable and Ethernet adapter, then refresh the "
                                           "connection. If it is still unavailable, contact Kelvara support for "
                                           "setup.";
constexpr std::string_view kVehicleLink =
    "The vehicle did not complete the connection. Check the cable and vehicle ignition, then try again.";
constexpr std::string_view kUnconfirmed = "The request could not be confirmed. If you were generating a report, "
                                          "check Reports before retrying; it may already be ready.";
constexpr std::string_view kSession =
    "Your session could not be verified. Check your internet connection and sign in again.";
constexpr std::string_view kSelectionChanged =
    "The vehicle selection changed. Start a new test before creating its report.";
constexpr std::string_view kReport =
    "We could not complete the report. Check your internet connection and review Reports before trying again.";
constexpr std::string_view kPdf = "We could not save the PDF. Please try again.";
constexpr std::string_view kFallback =
    "We could not complete this action. Please try again, or contact Kelvara support if the problem continues.";

constexpr std::string_view kLookupNotConfigured = "Registration lookup is not configured for this country in this "
                                                  "desktop build. Select the vehicle manually for now.";
constexpr std::string_view kLookupConnect = "Vehicle lookup could not connect. Check your internet connection and "
                                            "try again, or select the vehicle manually.";
constexpr std::string_view kLookupService =
    "The registration lookup service is unavailable. Try again later or contact Kelvara support.";
constexpr std::string_view kLookupAccount =
    "Your account could not be verified for vehicle lookup. Sign in again or contact Kelvara support.";
constexpr std::string_view kLookupNotFound =
    "No vehicle was found for this registration. Check the number and country, or select the vehicle manually.";

constexpr std::string_view kSecureConnection = "The vehicle was found, but its secure connection could not be "
                                               "opened. Keep the cable connected and send diagnostics to Kelvara "
                                               "support.";
constexpr std::string_view kReadingFailed = "The battery reading could not be completed. Check that the vehicle "
                                            "cable is secure and the ignition is on, then try again.";
constexpr std::string_view kConnectionCheck = "The vehicle did not respond to the connection check. Check the "
                                              "vehicle cable and turn on the ignition, then try again.";

/// A row holds when the text contains one of `anyOf` and, when `andAnyOf` is not empty, also
/// one of those.
struct KeywordRow {
    std::vector<std::string_view> anyOf;
    std::vector<std::string_view> andAnyOf;
    std::string_view message;
};

bool containsAny(std::string_view text, const std::vector<std::string_view>& words) {
    for (const auto word : words) {
        if (text.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::optional<std::string_view> firstMatchingRow(std::string_view lowered, std::span<const KeywordRow> rows) {
    for (const auto& row : rows) {
        if (containsAny(lowered, row.anyOf) && (row.andAnyOf.empty() || containsAny(lowered, row.andAnyOf))) {
            return row.message;
        }
    }
    return std::nullopt;
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// The code of the first complete "MercedesCompanyException(<letters and digits>)" in `text`,
/// compared as written: a lower-cased marker is no marker.
std::optional<std::string> companyFailureCode(std::string_view text) {
    for (auto start = text.find(kCompanyMarker); start != std::string_view::npos;
         start = text.find(kCompanyMarker, start + 1)) {
        const auto codeStart = start + kCompanyMarker.size();
        auto codeEnd = codeStart;
        while (codeEnd < text.size() && isAsciiAlphanumeric(text[codeEnd])) {
            ++codeEnd;
        }
        if (codeEnd > codeStart && codeEnd < text.size() && text[codeEnd] == ')') {
            return std::string(text.substr(codeStart, codeEnd - codeStart));
        }
    }
    return std::nullopt;
}

/// The host's refusal of an activity token while an update installs, in an outside text.
bool isUpdateRefusal(std::string_view lowered) {
    return lowered.find("update_installing") != std::string_view::npos ||
           lowered.find("preparing an update") != std::string_view::npos;
}

/// True for a failure that names no kind of its own, whose text alone tells what happened.
bool toldByText(const ErrorRecord& failure) {
    return failure.kind == ErrorKind::general || failure.kind == ErrorKind::serviceAnswer;
}

const std::vector<KeywordRow>& customerRows() {
    static const std::vector<KeywordRow> rows{
        {{"diagnostic storage", kFileSystemMarker, "disk full", "no space left"}, {}, kStorage},
        {{"vin"}, {"match"}, kVinMismatch},
        {{"vin"}, {}, kInvalidVin},
        {{"manufacture date"}, {}, "Confirm the vehicle’s actual manufacture date using YYYY-MM-DD."},
        {{"capacit"}, {}, kCapacities},
        {{"mileage", "odometer"}, {}, "Enter the current odometer reading in kilometres."},
        {{"valid registration"}, {}, kRegistration},
        {{"battery electric"}, {}, kNotElectric},
        {{"supported doip", "outside the supported"}, {}, kUnsupported},
        {{"lookup", "registration not found", "cached vehicle"}, {}, kLookupFailed},
        {{"setup", "tester and bms"}, {}, kServiceSetup},
        {{"adapter", "assigned", "source ip"}, {}, kAdapterSetup},
        // "socket" also covers the socket failure's own marker.
        {{"identification", "vehicle ip", "socket", "doip", "routing", "positive response"}, {}, kVehicleLink},
        {{"may already", "timed out", "outcome", "timeout"}, {}, kUnconfirmed},
        {{"sign in", "unauthorized", "token"}, {}, kSession},
        {{"vehicle selection changed"}, {}, kSelectionChanged},
        {{"report", "submission"}, {}, kReport},
        {{"pdf"}, {}, kPdf},
    };
    return rows;
}

/// The customer text of a reason, where the reason alone decides it.
std::optional<std::string_view> reasonMessage(ErrorReason reason) {
    switch (reason) {
    case ErrorReason::diagnosticStorage:
        return kStorage;
    case ErrorReason::vinMismatch:
        return kVinMismatch;
    case ErrorReason::invalidVin:
        return kInvalidVin;
    case ErrorReason::batteryCapacities:
        return kCapacities;
    case ErrorReason::invalidRegistration:
        return kRegistration;
    case ErrorReason::notBatteryElectric:
        return kNotElectric;
    case ErrorReason::unsupportedVehicle:
        return kUnsupported;
    case ErrorReason::lookupFailed:
    case ErrorReason::lookupNotConfigured:
    case ErrorReason::lookupServiceRefused:
    case ErrorReason::lookupAccessDenied:
    case ErrorReason::registrationNotFound:
        return kLookupFailed;
    case ErrorReason::serviceSetup:
        return kServiceSetup;
    case ErrorReason::adapterSetup:
        return kAdapterSetup;
    case ErrorReason::vehicleLink:
        return kVehicleLink;
    case ErrorReason::requestUnconfirmed:
        return kUnconfirmed;
    case ErrorReason::sessionUnverified:
        return kSession;
    case ErrorReason::vehicleSelectionChanged:
        return kSelectionChanged;
    case ErrorReason::reportFailed:
        return kReport;
    case ErrorReason::pdfFailed:
        return kPdf;
    case ErrorReason::updateInstalling:
        return kUpdateRefusal;
    case ErrorReason::none:
    case ErrorReason::deploymentSetting:
    case ErrorReason::secureConnection: // the kind decides outside a test
        return std::nullopt;
    }
    return std::nullopt;
}

std::string_view connectionProblemMessage(VehicleConnectionProblem problem) {
    switch (problem) {
    case VehicleConnectionProblem::noAdapter:
        return "We could not find a usable wired connection. Connect the vehicle cable and Ethernet adapter, then "
               "check again.";
    case VehicleConnectionProblem::ambiguous:
        return "We could not identify which wired connection reaches your vehicle. Use the cable guide below so "
               "Kelvara can identify it for you.";
    case VehicleConnectionProblem::duplicateAddress:
        return "Two wired connections have conflicting network settings. Disconnect other Ethernet cables and try "
               "again, or contact Kelvara support for setup.";
    case VehicleConnectionProblem::noVehicle:
        return "Your Ethernet adapter was detected, but the vehicle did not respond. Check the vehicle cable and turn "
               "on the ignition, then try again.";
    case VehicleConnectionProblem::vinMismatch:
        return "The connected vehicle does not match the selected VIN. Check the selected vehicle before starting "
               "another test.";
    case VehicleConnectionProblem::gatewayNotFound:
        return "The vehicle replied, but its main diagnostic gateway did not respond. Keep the cable connected and "
               "the ignition on, then check again.";
    case VehicleConnectionProblem::gatewayAmbiguous:
        return "More than one main diagnostic gateway replied through the vehicle cable. Check that only the "
               "intended vehicle is connected, then try again or send diagnostics.";
    }
    return {};
}

std::string inventoryFailureMessage() {
    return std::string("Kelvara could not read the ") + kSystemName +
           " adapter information. Your adapter may still be connected. Try again, or send diagnostics if this "
           "continues.";
}

/// The customer text of a kind, for a failure whose reason decided nothing.
std::string kindMessage(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::fileSystem:
        return std::string(kStorage);
    case ErrorKind::networkInventory:
        return inventoryFailureMessage();
    case ErrorKind::socket:
    case ErrorKind::doip:
        return std::string(kVehicleLink);
    case ErrorKind::timeout:
        return std::string(kUnconfirmed);
    case ErrorKind::reportSubmission:
        return std::string(kReport);
    default:
        return std::string(kFallback);
    }
}

/// The message once the failure is known to concern neither the secure connection, the storage
/// nor the VIN: whether the vehicle had answered decides.
std::string linkFailureMessage(bool readingStarted, bool connectionEstablished) {
    return std::string(readingStarted && connectionEstablished ? kReadingFailed : kConnectionCheck);
}

} // namespace

std::string customerError(const ErrorRecord& failure) {
    if (toldByText(failure)) {
        return customerError(failure.text);
    }
    // The code is the authorization service's; the marker stays in any text that wraps it.
    if (const auto code = companyFailureCode(failure.text)) {
        return MercedesCompanyException::messageFor(*code);
    }
    if (const auto message = reasonMessage(failure.reason)) {
        return std::string(*message);
    }
    return kindMessage(failure.kind);
}

std::string customerError(std::string_view failureText) {
    if (const auto code = companyFailureCode(failureText)) {
        return MercedesCompanyException::messageFor(*code);
    }
    const std::string lowered = toLowerAscii(failureText);
    if (isUpdateRefusal(lowered)) {
        return std::string(kUpdateRefusal);
    }
    if (const auto message = firstMatchingRow(lowered, customerRows())) {
        return std::string(*message);
    }
    return std::string(kFallback);
}

std::string customerLookupError(const ErrorRecord& failure, std::string_view providerName) {
    if (toldByText(failure)) {
        return customerLookupError(failure.text, providerName);
    }
    if (failure.reason == ErrorReason::updateInstalling) {
        return std::string(kUpdateRefusal);
    }
    if (failure.reason == ErrorReason::lookupNotConfigured) {
        return std::string(kLookupNotConfigured);
    }
    switch (failure.kind) {
    case ErrorKind::timeout:
    case ErrorKind::socket:
    case ErrorKind::httpClient:
        return std::string(kLookupConnect);
    default:
        break;
    }
    switch (failure.reason) {
    case ErrorReason::lookupServiceRefused:
        return std::string(kLookupService);
    case ErrorReason::lookupAccessDenied:
        return std::string(kLookupAccount);
    case ErrorReason::registrationNotFound:
        return std::string(kLookupNotFound);
    default:
        return customerError(failure);
    }
}

std::string customerLookupError(std::string_view failureText, std::string_view providerName) {
    const std::string lowered = toLowerAscii(failureText);
    if (isUpdateRefusal(lowered)) {
        return std::string(kUpdateRefusal);
    }
    const std::string provider = toLowerAscii(providerName);
    std::vector<KeywordRow> rows{
        {{"company lookup proxy", "lookup proxy must", "live registration lookup is not configured"},
         {},
         kLookupNotConfigured},
        {{"timeout", "timed out", kSocketMarker, kHttpClientMarker}, {}, kLookupConnect},
    };
    if (!provider.empty()) {
        rows.push_back({{"http 401", "http 403"}, {provider}, kLookupService});
    }
    rows.push_back({{"http 401", "http 403"}, {}, kLookupAccount});
    rows.push_back({{"registration not found", "http 404"}, {}, kLookupNotFound});
    if (const auto message = firstMatchingRow(lowered, rows)) {
        return std::string(*message);
    }
    return customerError(failureText);
}

std::string testFailureMessage(const std::exception_ptr& failure, bool readingStarted, bool connectionEstablished) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const NetworkInventoryException&) {
            return inventoryFailureMessage();
        } catch (const VehicleNetworkPreparationException& e) {
            return e.message();
        } catch (const VehicleConnectionException& e) {
            return std::string(connectionProblemMessage(e.problem()));
        } catch (...) {
            // Every other type is told by its kind and reason below.
        }
    }
    return testFailureMessage(errorRecord(failure), readingStarted, connectionEstablished);
}

std::string testFailureMessage(const ErrorRecord& failure, bool readingStarted, bool connectionEstablished) {
    if (toldByText(failure)) {
        return testFailureMessage(failure.text, readingStarted, connectionEstablished);
    }
    switch (failure.reason) {
    case ErrorReason::updateInstalling:
        return std::string(kUpdateRefusal);
    case ErrorReason::secureConnection:
        return std::string(kSecureConnection);
    case ErrorReason::diagnosticStorage:
    case ErrorReason::vinMismatch:
    case ErrorReason::invalidVin:
        return customerError(failure);
    default:
        break;
    }
    switch (failure.kind) {
    case ErrorKind::tlsHandshake:
        return std::string(kSecureConnection);
    case ErrorKind::fileSystem:
        return customerError(failure);
    default:
        return linkFailureMessage(readingStarted, connectionEstablished);
    }
}

std::string testFailureMessage(std::string_view failureText, bool readingStarted, bool connectionEstablished) {
    const std::string lowered = toLowerAscii(failureText);
    if (isUpdateRefusal(lowered)) {
        return std::string(kUpdateRefusal);
    }
    if (containsAny(lowered, {"handshake", "tls"})) {
        return std::string(kSecureConnection);
    }
    // "filesystem" also covers the file-system failure's own marker.
    if (containsAny(lowered, {"filesystem", "storage", "disk", "vin"})) {
        return customerError(failureText);
    }
    return linkFailureMessage(readingStarted, connectionEstablished);
}

} // namespace kelvara
