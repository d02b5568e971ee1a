/*
 * Tests how failures become the text a customer sees, through customerError, customerLookupError
 * and testFailureMessage, with errorRecord turning a thrown exception into a kind, a reason and a
 * text. For plain text, ordered rows of key words are matched against the lower-cased text and the
 * first matching row wins. A MercedesCompanyException marker written exactly in the text takes
 * precedence over the rows, and an update refusal is shown before any of them. Failures of the
 * program's own error types are decided by ErrorReason, then ErrorKind, with their words ignored,
 * while foreign exceptions are judged by their words. testFailureMessage also weighs whether the
 * reading started and whether the connection was established.
 */
#include "app/customer_presentation.h"

#include "core/atomic_file.h"
#include "cloud/aws/aws_service_error.h"
#include "core/error.h"
#include "models/mercedes_company_exception.h"
#include "platform/http/http_client.h"
#include "protocol/doip/doip_exception.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/network/network_inventory.h"
#include "protocol/network/network_inventory_exception.h"
#include "session/vehicle_network_preparation.h"
#include "session/vehicle_connection.h"
#include "session/vehicle_startup_policy.h"

#include "kit/run_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

// The messages a customer may see, compared word for word; each test names which of them an input
// must map to.
const std::string kStorage = "Diagnostic files could not be saved on this computer. Check available disk space and "
                             "contact Kelvara support if the problem continues.";
const std::string kVinMismatch =
    "The connected vehicle does not match the selected VIN. Check the vehicle and start a new test.";
const std::string kVin = "Enter a valid 17-character VIN for this vehicle.";
const std::string kManufactureDate = "Confirm the vehicle’s actual manufacture date using YYYY-MM-DD.";
const std::string kCapacities =
    "Check the battery capacities. Both must be positive, and usable capacity cannot exceed gross capacity.";
const std::string kOdometer = "Enter the current odometer reading in kilometres.";
const std::string kRegistration = "Enter a valid registration number.";
const std::string kNotElectric = "This vehicle is not confirmed as fully electric. Check its details or select a "
                                 "supported electric vehicle manually.";
const std::string kUnsupported =
    "This vehicle is not currently supported for wired testing. Check the model before continuing.";
const std::string kLookup =
    "We could not look up this vehicle. Check the registration and internet connection, or select it manually.";
const std::string kSetup = "Wired testing for this model needs a service setup. Contact Kelvara support.";
const std::string kCable = "Check the vehicle cable and Ethernet adapter, then refresh the connection. If it is still "
                           "unavailable, contact Kelvara support for setup.";
const std::string kConnection =
    "The vehicle did not complete the connection. Check the cable and vehicle ignition, then try again.";
const std::string kUnconfirmed = "The request could not be confirmed. If you were generating a report, check Reports "
                                 "before retrying; it may already be ready.";
const std::string kSession = "Your session could not be verified. Check your internet connection and sign in again.";
const std::string kSelectionChanged = "The vehicle selection changed. Start a new test before creating its report.";
const std::string kReport =
    "We could not complete the report. Check your internet connection and review Reports before trying again.";
const std::string kPdf = "We could not save the PDF. Please try again.";
const std::string kFallback =
    "We could not complete this action. Please try again, or contact Kelvara support if the problem continues.";
const std::string kUpdate = "The application is preparing an update. Please wait for it to reopen.";

// Messages only the lookup mapping chooses, ahead of its general rows.
const std::string kLookupNotConfigured = "Registration lookup is not configured for this country in this desktop "
                                         "build. Select the vehicle manually for now.";
const std::string kLookupConnect = "Vehicle lookup could not connect. Check your internet connection and try again, "
                                   "or select the vehicle manually.";
const std::string kLookupService =
    "The registration lookup service is unavailable. Try again later or contact Kelvara support.";
const std::string kLookupAccount =
    "Your account could not be verified for vehicle lookup. Sign in again or contact Kelvara support.";
const std::string kLookupNotFound = "No vehicle was found for this registration. Check the number and country, or "
                                    "select the vehicle manually.";

// Messages of the inventory kind and of the reading context; in these tests the last three come
// only from testFailureMessage.
const std::string kInventory = "Kelvara could not read the Linux adapter information. Your adapter may still be "
                               "connected. Try again, or send diagnostics if this continues.";
const std::string kSecure = "The vehicle was found, but its secure connection could not be opened. Keep the cable "
                            "connected and send diagnostics to Kelvara support.";
const std::string kReading = "The battery reading could not be completed. Check that the vehicle cable is secure and "
                             "the ignition is on, then try again.";
const std::string kConnectionCheck = "The vehicle did not respond to the connection check. Check the vehicle cable "
                                     "and turn on the ignition, then try again.";

// A configured lookup provider's name; a text naming it can pick the lookup-service row.
constexpr std::string_view kProvider = "PlateFacts";

// Runs the producer and hands back what it threw; when it throws nothing the test fails and a null
// pointer comes back.
std::exception_ptr failureOf(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the producer raised nothing";
    return {};
}

// Wraps an error value as an exception pointer without throwing it.
template <typename E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(CustomerError, takesTheFirstRowWhoseWordsTheLowerCasedTextContains) {
    struct Case {
        const char* text;
        const std::string& message;
    };
    // Matching is by substring of the lower-cased text, so parts of words count: driving contains
    // vin and Reports contains report. Text with no row word, including empty text, gives
    // kFallback. In the ties each text holds words of several rows and the row listed first wins,
    // so VIN capacity odometer matches the VIN, capacity and odometer rows and gives kVin.
    const Case cases[] = {
        {"Diagnostic storage could not be initialized.", kStorage},
        {"FileSystemException: Cannot create folder (Permission denied), path = '/data/logs'", kStorage},
        {"Write failed: disk full", kStorage},
        {"write(): No space left on device", kStorage},
        {"Vehicle VIN WVWZZZ does not match selected VIN WBAZZZ.", kVinMismatch},
        {"The VIN is not valid.", kVin},
        {"Keep driving carefully.", kVin}, // "driving" holds the letters vin
        {"Manufacture date is in the future.", kManufactureDate},
        {"Usable capacity exceeds gross.", kCapacities},
        {"Both capacities must be positive.", kCapacities},
        {"Mileage must be a whole number.", kOdometer},
        {"The odometer reading is missing.", kOdometer},
        {"Enter a valid registration number.", kRegistration},
        {"The vehicle is not a battery electric vehicle.", kNotElectric},
        {"Model is outside the supported DoIP vehicle list.", kUnsupported},
        {"No cached vehicle found.", kLookup},
        {"Registration not found.", kLookup},
        {"This model needs a setup for the tester and BMS.", kSetup},
        {"No wired adapter.", kCable},
        {"Select an assigned source IPv4 address.", kCable},
        {"No vehicle answered the identification.", kConnection},
        {"Vehicle IP is missing.", kConnection},
        {"SocketException: Connection refused", kConnection},
        {"Routing denied: unknown source address (0x00).", kConnection},
        {"None of the requested DIDs returned a positive response.", kConnection},
        {"The server outcome is unknown.", kUnconfirmed},
        {"TimeoutException after 0:00:30.000000: waiting", kUnconfirmed},
        {"The request timed out.", kUnconfirmed},
        {"Please sign in first.", kSession},
        {"HTTP 401 Unauthorized", kSession},
        {"The refresh token expired.", kSession},
        {"Vehicle selection changed.", kSelectionChanged},
        {"The submission was refused.", kReport},
        {"No Reports could be listed.", kReport}, // "report" also matches "reports"
        {"PDF missing.", kPdf},
        {"Something else broke.", kFallback},
        {"", kFallback},
        // Ties: the earlier row wins whatever follows in the text.
        {"Diagnostic storage for VIN WVWZZZ is full.", kStorage},
        {"VIN capacity odometer", kVin},
        {"The lookup timed out.", kLookup},
        {"Adapter routing failed.", kCable},
        {"DoIP response timed out.", kConnection},
        {"Report submission timed out; it may already be ready.", kUnconfirmed},
        {"Sign in to download the report PDF.", kSession},
        {"Report PDF missing.", kReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(customerError(c.text), c.message);
    }
}

TEST(CustomerError, findsTheCompanyMarkerAsWrittenInsideAnyText) {
    struct Case {
        const char* text;
        std::string message;
    };
    // A marker is the exact MercedesCompanyException( followed by a code and a closing
    // parenthesis, and its code goes to messageFor even when unknown. Lower case, an empty code, a
    // code such as company-job or a missing parenthesis make it no marker, and the words decide
    // instead. A malformed first marker such as one holding bad code is skipped, so a later
    // well-formed one wins.
    const Case cases[] = {
        {"Battery reading stopped: MercedesCompanyException(companyJobCancelled) while reading the VIN",
         MercedesCompanyException::messageFor("companyJobCancelled")},
        {"MercedesCompanyException(signInRequired)", MercedesCompanyException::messageFor("signInRequired")},
        {"Lease lost: MercedesCompanyException(notACode42)", MercedesCompanyException::messageFor("notACode42")},
        // Written in lower case it is no marker: the key words decide ("vin" in the text).
        {"mercedescompanyexception(companyJobCancelled) while reading the VIN", kVin},
        {"MercedesCompanyException() timed out", kUnconfirmed},
        {"MercedesCompanyException(company-job) timed out", kUnconfirmed},
        {"MercedesCompanyException(companyJobCancelled", kFallback},
        // The first complete marker counts, not the first opening.
        {"MercedesCompanyException(bad code) then MercedesCompanyException(accountNotApproved)",
         MercedesCompanyException::messageFor("accountNotApproved")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(customerError(c.text), c.message);
    }
    // An unknown code still gets a message of its own rather than the general fallback.
    EXPECT_NE(MercedesCompanyException::messageFor("notACode42"), kFallback);
}

TEST(CustomerMessages, showTheUpdateRefusalBeforeAnyRow) {
    // The update message itself, the update_installing token among other words, and a channel
    // error carrying that token all give kUpdate from each mapping, even when the other words
    // would pick another row.
    const std::string texts[] = {
        StateError(kUpdate).what(),
        "update_installing: Kelvara is preparing an update. Please wait for it to reopen.",
        "Channel error update_installing (report submission timed out)",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(customerError(text), kUpdate);
        EXPECT_EQ(customerLookupError(text, kProvider), kUpdate);
        EXPECT_EQ(testFailureMessage(text, true, true), kUpdate);
    }
    // By its reason, whatever the refusal says.
    const auto refusal = failure(StateError("report submission timed out", ErrorReason::updateInstalling));
    EXPECT_EQ(customerError(errorRecord(refusal)), kUpdate);
    EXPECT_EQ(customerLookupError(errorRecord(refusal), kProvider), kUpdate);
    EXPECT_EQ(testFailureMessage(refusal, true, true), kUpdate);
}

// Builds an ErrorRecord directly, so a test can set the kind and reason without raising anything.
ErrorRecord record(ErrorKind kind, ErrorReason reason, std::string text) {
    return ErrorRecord{kind, reason, std::move(text)};
}

// Our own failures are told by reason and kind: the same reason or kind with any wording gives
// one message, and words that would pick another row change nothing.
TEST(CustomerError, decidesOurFailuresByReasonThenKindWhateverTheirWords) {
    struct Case {
        ErrorKind kind;
        ErrorReason reason;
        const std::string& message;
    };
    // A reason with its own row decides first; secureConnection has none in this mapping, so a
    // fileSystem failure carrying it still gives kStorage by kind. With no reason the kind
    // decides, and kinds without a row of their own, transport kinds among them, give kFallback.
    const Case cases[] = {
        {ErrorKind::state, ErrorReason::diagnosticStorage, kStorage},
        {ErrorKind::state, ErrorReason::vinMismatch, kVinMismatch},
        {ErrorKind::doip, ErrorReason::vinMismatch, kVinMismatch},
        {ErrorKind::format, ErrorReason::invalidVin, kVin},
        {ErrorKind::format, ErrorReason::batteryCapacities, kCapacities},
        {ErrorKind::argument, ErrorReason::invalidRegistration, kRegistration},
        {ErrorKind::state, ErrorReason::notBatteryElectric, kNotElectric},
        {ErrorKind::state, ErrorReason::unsupportedVehicle, kUnsupported},
        {ErrorKind::state, ErrorReason::lookupFailed, kLookup},
        {ErrorKind::state, ErrorReason::registrationNotFound, kLookup},
        {ErrorKind::format, ErrorReason::serviceSetup, kSetup},
        {ErrorKind::doip, ErrorReason::adapterSetup, kCable},
        {ErrorKind::timeout, ErrorReason::vehicleLink, kConnection},
        {ErrorKind::reportSubmission, ErrorReason::requestUnconfirmed, kUnconfirmed},
        {ErrorKind::state, ErrorReason::sessionUnverified, kSession},
        {ErrorKind::state, ErrorReason::vehicleSelectionChanged, kSelectionChanged},
        {ErrorKind::format, ErrorReason::reportFailed, kReport},
        {ErrorKind::httpClient, ErrorReason::pdfFailed, kPdf},
        {ErrorKind::state, ErrorReason::updateInstalling, kUpdate},
        {ErrorKind::fileSystem, ErrorReason::none, kStorage},
        {ErrorKind::fileSystem, ErrorReason::secureConnection, kStorage},
        {ErrorKind::networkInventory, ErrorReason::none, kInventory},
        {ErrorKind::socket, ErrorReason::none, kConnection},
        {ErrorKind::doip, ErrorReason::none, kConnection},
        {ErrorKind::timeout, ErrorReason::none, kUnconfirmed},
        {ErrorKind::reportSubmission, ErrorReason::none, kReport},
        // A transport failure's host name or wording chooses nothing.
        {ErrorKind::httpClient, ErrorReason::none, kFallback},
        {ErrorKind::tlsHandshake, ErrorReason::none, kFallback},
        {ErrorKind::state, ErrorReason::none, kFallback},
        {ErrorKind::format, ErrorReason::none, kFallback},
        {ErrorKind::channel, ErrorReason::none, kFallback},
    };
    // Three wordings: none at all, one whose words would pick kVin, and one naming reports,
    // lookup, VIN, token and timed out; every case must give its message with each of them.
    const std::string wordings[] = {
        "",
        "Keep driving carefully.",
        "Host reports.lookup.example not found; the VIN token timed out",
    };
    for (const auto& c : cases) {
        for (const auto& text : wordings) {
            // The trace shows the kind and reason as numbers beside the text.
            SCOPED_TRACE(testing::Message()
                         << static_cast<int>(c.kind) << "/" << static_cast<int>(c.reason) << ": " << text);
            EXPECT_EQ(customerError(record(c.kind, c.reason, text)), c.message);
        }
    }
}

TEST(CustomerError, readsTheWordsOfFailuresFromOutsideTheProgram) {
    struct Case {
        std::exception_ptr failure;
        std::string message;
    };
    // AwsServiceError and std::runtime_error are judged by their words, so driving still gives
    // kVin and a full device gives kStorage, while a StateError with the same words gives
    // kFallback. A marker is found both in a MercedesCompanyException and in the text of a
    // NetworkInventoryException built from one, where it beats the inventory kind.
    const Case cases[] = {
        // A service's own message, and a library's exception, have nothing but their words.
        {failure(AwsServiceError("NotAuthorizedException", "Refresh Token has expired", 400)), kSession},
        {failure(std::runtime_error("Keep driving carefully.")), kVin},
        {failure(std::runtime_error("filesystem error: No space left on device")), kStorage},
        // The same words in our own failure decide nothing.
        {failure(StateError("Keep driving carefully.")), kFallback},
        // The company marker carries the authorization service's code, also inside our texts.
        {failure(MercedesCompanyException("companyJobCancelled")),
         MercedesCompanyException::messageFor("companyJobCancelled")},
        {failure(NetworkInventoryException(MercedesCompanyException("accountNotApproved").what())),
         MercedesCompanyException::messageFor("accountNotApproved")},
    };
    for (const auto& c : cases) {
        // errorText names the failure in the trace, so a wrong row shows which exception reached
        // it.
        SCOPED_TRACE(errorText(c.failure));
        EXPECT_EQ(customerError(errorRecord(c.failure)), c.message);
    }
}

TEST(CustomerLookupError, decidesOurFailuresByReasonThenKind) {
    struct Case {
        ErrorRecord failure;
        std::string_view provider;
        std::string message;
    };
    // lookupNotConfigured wins over text that would pick kLookup; timeout, socket and HTTP client
    // kinds give kLookupConnect; and lookupServiceRefused gives the service row even with no
    // provider name. A serviceAnswer kind is judged by its words, so its HTTP 401 picks the
    // account row, and updateInstalling outranks an HTTP 404 text.
    const Case cases[] = {
        {record(ErrorKind::state, ErrorReason::lookupNotConfigured, "No cached vehicle found."), kProvider,
         kLookupNotConfigured},
        {errorRecord(failure(TimeoutError(25s, "Looking up the registration"))), kProvider, kLookupConnect},
        {errorRecord(failure(SocketError("Host unreachable"))), kProvider, kLookupConnect},
        {errorRecord(failure(HttpClientError("Host platefacts.example not found"))), kProvider, kLookupConnect},
        // The vehicle-data service's refusal is the service's, however its name is configured.
        {record(ErrorKind::state, ErrorReason::lookupServiceRefused, "PlateFacts registration lookup HTTP 403."),
         kProvider, kLookupService},
        {record(ErrorKind::state, ErrorReason::lookupServiceRefused, "PlateFacts registration lookup HTTP 401."), "",
         kLookupService},
        {record(ErrorKind::state, ErrorReason::lookupAccessDenied, "RDW lookup HTTP 403."), kProvider, kLookupAccount},
        {record(ErrorKind::state, ErrorReason::registrationNotFound, "RDW lookup HTTP 404."), kProvider,
         kLookupNotFound},
        {record(ErrorKind::state, ErrorReason::registrationNotFound, "Registration not found."), kProvider,
         kLookupNotFound},
        // Our other failures take the general rows by reason; a service's text by its words.
        {record(ErrorKind::state, ErrorReason::lookupFailed, "PlateFacts registration lookup HTTP 500."), kProvider,
         kLookup},
        {record(ErrorKind::argument, ErrorReason::invalidRegistration, "Invalid argument(s): x"), kProvider,
         kRegistration},
        {record(ErrorKind::state, ErrorReason::sessionUnverified, "Bad state: HTTP 401"), kProvider, kSession},
        {record(ErrorKind::serviceAnswer, ErrorReason::none, "UnknownServiceError: HTTP 401"), kProvider,
         kLookupAccount},
        {record(ErrorKind::state, ErrorReason::updateInstalling, "HTTP 404"), kProvider, kUpdate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(customerLookupError(c.failure, c.provider), c.message);
    }
}

TEST(TestFailureMessage, decidesAStoredFailureByReasonThenKind) {
    struct Case {
        ErrorRecord failure;
        std::string message;
    };
    // Here secureConnection outranks the fileSystem kind, the reverse of customerError, and the
    // tlsHandshake kind gives kSecure. Own failures without a row here, adapterSetup and the
    // companyAuthorization kind among them, give kReading because both flags are set, whatever
    // TLS, VIN or marker words they hold. A general-kind failure is judged by its words, so TLS
    // alert gives kSecure.
    const Case cases[] = {
        {record(ErrorKind::tlsHandshake, ErrorReason::none, "certificate rejected"), kSecure},
        {record(ErrorKind::fileSystem, ErrorReason::secureConnection, "pin file busy"), kSecure},
        {record(ErrorKind::socket, ErrorReason::secureConnection, "closed"), kSecure},
        {record(ErrorKind::fileSystem, ErrorReason::none, "VIN pin TLS file busy"), kStorage},
        {record(ErrorKind::state, ErrorReason::diagnosticStorage, "unavailable"), kStorage},
        {record(ErrorKind::state, ErrorReason::vinMismatch, "identity changed"), kVinMismatch},
        {record(ErrorKind::format, ErrorReason::invalidVin, "seventeen characters"), kVin},
        {record(ErrorKind::state, ErrorReason::updateInstalling, "busy"), kUpdate},
        // Words of our own failures choose nothing: the connection facts decide.
        {record(ErrorKind::state, ErrorReason::none, "Vehicle TLS: the VIN did not match, disk full"), kReading},
        {record(ErrorKind::doip, ErrorReason::adapterSetup, "Source IP is not assigned"), kReading},
        {record(ErrorKind::companyAuthorization, ErrorReason::none, "MercedesCompanyException(companyJobCancelled)"),
         kReading},
        // A library's failure is told by its words.
        {record(ErrorKind::general, ErrorReason::none, "TLS alert"), kSecure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(testFailureMessage(c.failure, true, true), c.message);
    }
    // The same kind of failure with the reading started but no connection gives kConnectionCheck
    // instead of kReading.
    EXPECT_EQ(testFailureMessage(record(ErrorKind::doip, ErrorReason::none, "Routing denied."), true, false),
              kConnectionCheck);
}

TEST(CustomerLookupError, takesTheLookupRowsThenTheGeneralOnes) {
    struct Case {
        std::string text;
        std::string_view provider;
        std::string message;
    };
    // Text only: the lookup rows come first in their own order, then the general rows. The
    // provider name matches in any letter case, and without a name the 403 text falls to the
    // account row. In the ties the earlier lookup row wins, such as not-configured over timed out
    // and connect over the provider's HTTP 403. The general rows see the text as given, so the
    // case-sensitive marker is still found.
    const Case cases[] = {
        {"No cached vehicle found. Fresh Sweden lookup needs the company lookup proxy; use manual selection for this "
         "test.",
         kProvider, kLookupNotConfigured},
        {"The lookup proxy must use https.", kProvider, kLookupNotConfigured},
        {"Live registration lookup is not configured.", kProvider, kLookupNotConfigured},
        {TimeoutError(25s, "Looking up the registration").what(), kProvider, kLookupConnect},
        {"The lookup timed out.", kProvider, kLookupConnect},
        {SocketError("Host unreachable").what(), kProvider, kLookupConnect},
        {HttpClientError("Request aborted.").what(), kProvider, kLookupConnect},
        {StateError("PlateFacts registration lookup HTTP 403.").what(), kProvider, kLookupService},
        {"platefacts registration lookup http 401.", kProvider, kLookupService},
        {"Registration lookup HTTP 401.", kProvider, kLookupAccount},
        {"PlateFacts registration lookup HTTP 403.", "", kLookupAccount}, // no name, no service row
        {"Registration not found.", kProvider, kLookupNotFound},
        {StateError("RDW lookup HTTP 404.").what(), kProvider, kLookupNotFound},
        // Ties: the earlier row wins.
        {"The company lookup proxy timed out.", kProvider, kLookupNotConfigured},
        {"PlateFacts registration lookup HTTP 403 timed out.", kProvider, kLookupConnect},
        {"HTTP 403 and then HTTP 404.", kProvider, kLookupAccount},
        // The general rows get the text as given, so a company marker still counts.
        {"Enter a valid registration number.", kProvider, kRegistration},
        {"Lookup stopped: MercedesCompanyException(signInRequired)", kProvider,
         MercedesCompanyException::messageFor("signInRequired")},
        {"Something else broke.", kProvider, kFallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(customerLookupError(c.text, c.provider), c.message);
    }
}

TEST(TestFailureMessage, decidesByTypeBeforeAnyText) {
    struct Case {
        VehicleConnectionProblem problem;
        std::string message;
    };
    // Each connection problem has its own message, chosen by the exception's type even with both
    // flags false.
    const Case cases[] = {
        {VehicleConnectionProblem::noAdapter, "We could not find a usable wired connection. Connect the vehicle cable "
                                              "and Ethernet adapter, then check again."},
        {VehicleConnectionProblem::ambiguous, "We could not identify which wired connection reaches your vehicle. Use "
                                              "the cable guide below so Kelvara can identify it for you."},
        {VehicleConnectionProblem::duplicateAddress,
         "Two wired connections have conflicting network settings. Disconnect other Ethernet cables and try again, or "
         "contact Kelvara support for setup."},
        {VehicleConnectionProblem::noVehicle, "Your Ethernet adapter was detected, but the vehicle did not respond. "
                                              "Check the vehicle cable and turn on the ignition, then try again."},
        {VehicleConnectionProblem::vinMismatch, "The connected vehicle does not match the selected VIN. Check the "
                                                "selected vehicle before starting another test."},
        {VehicleConnectionProblem::gatewayNotFound,
         "The vehicle replied, but its main diagnostic gateway did not respond. Keep the cable connected and the "
         "ignition on, then check again."},
        {VehicleConnectionProblem::gatewayAmbiguous,
         "More than one main diagnostic gateway replied through the vehicle cable. Check that only the intended "
         "vehicle is connected, then try again or send diagnostics."},
    };
    for (const auto& c : cases) {
        const VehicleConnectionException error(c.problem);
        SCOPED_TRACE(error.what());
        EXPECT_EQ(testFailureMessage(failure(error), false, false), c.message);
        // Only the failure's text survives the stored error: the text rows apply.
        EXPECT_NE(testFailureMessage(error.what(), false, false), c.message);
    }

    // An inventory failure whose words would pick a text row (a file-system cause, "TLS").
    EXPECT_EQ(testFailureMessage(failure(NetworkInventoryException(
                                     FileSystemError("Cannot read the TLS driver list", "/sys/class/net").what())),
                                 true, true),
              kInventory);

    // A failed preparation shows its own message for the user, whatever its details say.
    EXPECT_EQ(testFailureMessage(
                  failure(VehicleNetworkPreparationException("Prepare the adapter again.", "pkexec: TLS timeout")),
                  true, true),
              "Prepare the adapter again.");
}

TEST(TestFailureMessage, textRulesInOrder) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool readingStarted;
        bool connectionEstablished;
        std::string message;
    };
    // TLS comes before storage, storage before a VIN mismatch, and that before the VIN row. A DoIP
    // failure gives kReading only when the reading started and the connection was established, and
    // kConnectionCheck otherwise. A thrown int, which is no std::exception, gives kReading after
    // both steps, and a null pointer with no progress gives kConnectionCheck.
    const Case cases[] = {
        {"handshake", failure(TlsHandshakeError("certificate rejected")), false, false, kSecure},
        // A library's failure is told by its text alone.
        {"tls before vin", failure(std::runtime_error("Vehicle TLS: the VIN did not confirm")), true, true, kSecure},
        {"file-system failure", failure(FileSystemError("Cannot lock file (OS Error: Busy)", "/journal/lock")), true,
         true, kStorage},
        {"storage", failure(std::runtime_error("Diagnostic storage could not be initialized.")), false, false,
         kStorage},
        {"disk", failure(std::runtime_error("disk full")), false, false, kStorage},
        {"vin mismatch", failure(std::runtime_error("Vehicle VIN A does not match selected VIN B.")), true, true,
         kVinMismatch},
        {"vin", failure(std::runtime_error("Enter a valid 17-character VIN.")), false, false, kVin},
        {"before the connection", failure(DoipException("Routing denied.")), false, false, kConnectionCheck},
        {"reading without connection", failure(DoipException("Routing denied.")), true, false, kConnectionCheck},
        {"connection without reading", failure(DoipException("Routing denied.")), false, true, kConnectionCheck},
        {"after the connection", failure(DoipException("Routing denied.")), true, true, kReading},
        {"not a standard exception", std::make_exception_ptr(42), true, true, kReading},
        {"no failure", std::exception_ptr(), false, false, kConnectionCheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testFailureMessage(c.failure, c.readingStarted, c.connectionEstablished), c.message);
    }
}

// Answers with an empty JSON object, which the inventory does not accept as its adapter list, so
// listing fails.
QCoro::Task<std::string> answerThatIsNoList(std::stop_token) {
    co_return std::string("{}");
}

// Fails with a file-system error about the driver folder, which the inventory must report as its
// own failure.
QCoro::Task<std::string> unreadableDriverFolder(std::stop_token) {
    throw FileSystemError("Network driver information is unavailable: Permission denied", "/sys/class/net");
    co_return std::string();
}

// Lists the adapters from the given source, waiting at most 5 s; the result is discarded because
// only a failure matters here.
void listAdapters(NetworkInventory::Source source) {
    NetworkInventory inventory(std::move(source));
    (void)test::runSync(inventory.list(), 5s);
}

// Both addresses are filled so validation passes; each case clears or changes one field to make it
// fail.
DoipConnectionOptions validOptions() {
    DoipConnectionOptions options;
    options.vehicleIp = "169.254.10.20";
    options.sourceIp = "169.254.10.1";
    return options;
}

// The failures our libraries raise, through the real functions where they run here and
// otherwise built from the real types with the producers' own texts and reasons.
TEST(CustomerMessages, recogniseTheFailuresOfOurLibraries) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string customer;
        std::string afterReading; // testFailureMessage once the reading has started on a connection
    };
    // Only storage, inventory, VIN, update and the connection-problem type keep their own message
    // after reading. The TLS identity failure gives kFallback to customerError but kSecure after
    // reading, and most other failures give kReading. A start-up deadline with no reason gives
    // kUnconfirmed by its timeout kind, and a stopped start-up gives kFallback.
    const Case cases[] = {
        {"unreadable file", [] { (void)readFile("/nonexistent/journal.json"); }, kStorage, kStorage},
        {"journal locked",
         [] { throw FileSystemError("Cannot lock the diagnostic record: another process holds it", "/data/t1/lock"); },
         kStorage, kStorage},
        // Every inventory failure has the inventory's text, whatever failure it wraps.
        {"inventory answer", [] { listAdapters(answerThatIsNoList); }, kInventory, kInventory},
        {"inventory driver folder", [] { listAdapters(unreadableDriverFolder); }, kInventory, kInventory},
        {"options without vehicle IP",
         [] {
             // Without a vehicle IP the options are refused with text that maps to kConnection.
             auto options = validOptions();
             options.vehicleIp.clear();
             validateDoipOptions(options);
         },
         kConnection, kReading},
        {"options with a protocol version",
         [] {
             // Protocol version 4 is refused, and the text of that refusal maps to kUnsupported.
             auto options = validOptions();
             options.protocolVersion = 4;
             validateDoipOptions(options);
         },
         kUnsupported, kReading},
        {"source address not assigned",
         [] {
             // The adapterSetup reason gives kCable before any reading and kReading after it.
             throw DoipException("Source IP 169.254.10.1 is not assigned to this computer. Configure the vehicle "
                                 "Ethernet interface first, or choose an active address.",
                                 ErrorReason::adapterSetup);
         },
         kCable, kReading},
        {"discovery without answer", [] { throw DoipException("No vehicle answered the identification."); },
         kConnection, kReading},
        {"vehicle closed", [] { throw DoipException("Vehicle closed TCP connection."); }, kConnection, kReading},
        {"socket", [] { throw SocketError("Connection refused"); }, kConnection, kReading},
        {"doip response time-out",
         [] { throw TimeoutError(20s, "DoIP response timed out.", ErrorReason::vehicleLink); }, kConnection, kReading},
        {"start-up deadline", [] { throw TimeoutError(35s, "Vehicle connection startup deadline expired."); },
         kUnconfirmed, kReading},
        {"stopped start-up", [] { throw VehicleStartupCancelled(); }, kFallback, kReading},
        {"tls identity",
         [] { throw TlsHandshakeError("Vehicle VIN/gateway/ECU identity did not confirm the TLS certificate."); },
         kFallback, kSecure},
        {"vin read differs",
         [] {
             // The vinMismatch reason keeps kVinMismatch in both mappings, even though the text
             // names two VINs and a retained capture.
             throw StateError("Vehicle VIN WVWZZZE1ZMP000001 does not match selected VIN WVWZZZE1ZMP000002. Scan "
                              "stopped; raw capture retained.",
                              ErrorReason::vinMismatch);
         },
         kVinMismatch, kVinMismatch},
        {"vin typed",
         [] {
             // The invalidVin reason gives kVin in both mappings.
             throw FormatError("Enter a valid 17-character VIN or leave it blank to read from the vehicle.",
                               ErrorReason::invalidVin);
         },
         kVin, kVin},
        {"no positive read",
         [] {
             // The vehicleLink reason gives kConnection, although the text says the connection
             // completed.
             throw StateError("The connection completed but none of the requested DIDs returned a positive "
                              "response. Inspect the raw capture.",
                              ErrorReason::vehicleLink);
         },
         kConnection, kReading},
        {"connection vin mismatch", [] { throw VehicleConnectionException(VehicleConnectionProblem::vinMismatch); },
         kVinMismatch,
         "The connected vehicle does not match the selected VIN. Check the selected vehicle before starting another "
         "test."},
        {"company failure", [] { throw MercedesCompanyException("companyJobCancelled"); },
         MercedesCompanyException::messageFor("companyJobCancelled"), kReading},
        {"plain http refused", [] { requireSecureUrl("http://api.example/v1"); }, kFallback, kReading},
        {"signed out", [] { throw StateError("Please sign in first.", ErrorReason::sessionUnverified); }, kSession,
         kReading},
        {"update refusal", [] { throw StateError(kUpdate, ErrorReason::updateInstalling); }, kUpdate, kUpdate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // customerError sees the record that errorRecord makes, while testFailureMessage gets the
        // exception itself, so the type-based rows apply only in the second check.
        const auto error = failureOf(c.raise);
        EXPECT_EQ(customerError(errorRecord(error)), c.customer) << errorText(error);
        EXPECT_EQ(testFailureMessage(error, true, true), c.afterReading) << errorText(error);
    }
}

} // namespace
} // namespace kelvara
