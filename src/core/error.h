#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace kelvara {

/// What failed, for code that must tell failures apart (the customer messages).
/// `general` is a failure that names no kind of its own: a plain `Error` or a standard exception
/// of a library; only its text tells what happened.
enum class ErrorKind {
    general,
    format,
    state,
    timeout,
    socket,
    tlsHandshake,
    fileSystem,
    httpClient,
    argument,
    doip,
    networkInventory,
    vehicleConnection,
    networkPreparation,
    companyAuthorization,
    serviceAnswer, ///< a cloud service's own refusal; its text is the service's
    channel,
    reportSubmission,
};

/// Why a failure of one kind happened, where the customer messages must tell failures of one
/// kind apart. Thrown by the code that knows, so rewording a text never changes what the user reads.
enum class ErrorReason {
    none,
    diagnosticStorage,       ///< the diagnostic files have no usable storage
    vinMismatch,             ///< the vehicle's VIN is not the selected one
    invalidVin,              ///< a VIN that is missing or not 17 valid characters
    batteryCapacities,       ///< battery capacities that are not positive or not ordered
    invalidRegistration,     ///< a registration number that cannot be one
    notBatteryElectric,      ///< a looked-up vehicle not confirmed as fully electric
    unsupportedVehicle,      ///< a vehicle or link setting outside what wired testing supports
    lookupFailed,            ///< the registration lookup gave no usable vehicle
    lookupNotConfigured,     ///< no live registration lookup serves this country
    lookupServiceRefused,    ///< the vehicle-data service refused the program (HTTP 401/403)
    lookupAccessDenied,      ///< the open-data lookup refused the request (HTTP 401/403)
    registrationNotFound,    ///< the lookup knows no vehicle of this registration
    serviceSetup,            ///< the model's profile needs addresses a service setup provides
    adapterSetup,            ///< the Ethernet adapter does not carry the address the link needs
    vehicleLink,             ///< the vehicle did not complete the wired connection
    secureConnection,        ///< the vehicle's secure (TLS) connection could not be used
    requestUnconfirmed,      ///< a request whose outcome at the server is unknown
    sessionUnverified,       ///< no signed-in session, or its tokens are unusable
    vehicleSelectionChanged, ///< the selected vehicle is not the one that was read
    reportFailed,            ///< the report could not be made or read
    pdfFailed,               ///< the report's PDF could not be had
    updateInstalling,        ///< the host refuses work while an update installs
    deploymentSetting,       ///< a deployment setting the program needs is missing or unusable
};

/// Base of every failure the system raises. `what()` is the failure's text form, the detail a
/// log line shows; `kind()` and `reason()` are what code decides by.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : Error(ErrorKind::general, text) {}
    Error(ErrorKind kind, const std::string& text, ErrorReason reason = ErrorReason::none)
        : std::runtime_error(text), m_kind(kind), m_reason(reason) {}

    ErrorKind kind() const { return m_kind; }
    ErrorReason reason() const { return m_reason; }

private:
    ErrorKind m_kind;
    ErrorReason m_reason;
};

/// The text form's opening of a kind that marks its texts ("FormatException: "), else empty.
const char* errorTextPrefix(ErrorKind kind);

/// One of the shared kinds whose text form is a fixed opening and the message:
/// format "FormatException: ", state "Bad state: ", socket "SocketException: ", TLS handshake
/// "HandshakeException: ", HTTP client "ClientException: ", argument "Invalid argument(s): ".
template <ErrorKind Kind>
class MarkedError : public Error {
public:
    explicit MarkedError(const std::string& message, ErrorReason reason = ErrorReason::none)
        : Error(Kind, errorTextPrefix(Kind) + message, reason), m_message(message) {}
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

// Each kind is a class of its own, so its run-time type name (kept with a test's capture) stays
// "FormatError", "StateError", ...
/// Malformed input: peer bytes, files, user input.
class FormatError : public MarkedError<ErrorKind::format> {
public:
    using MarkedError::MarkedError;
};
/// An operation called in a state that does not allow it.
class StateError : public MarkedError<ErrorKind::state> {
public:
    using MarkedError::MarkedError;
};
/// A socket that failed or was refused.
class SocketError : public MarkedError<ErrorKind::socket> {
public:
    using MarkedError::MarkedError;
};
/// A TLS handshake that failed.
class TlsHandshakeError : public MarkedError<ErrorKind::tlsHandshake> {
public:
    using MarkedError::MarkedError;
};
/// An HTTP request that failed below the protocol level.
class HttpClientError : public MarkedError<ErrorKind::httpClient> {
public:
    using MarkedError::MarkedError;
};
/// An argument the caller should not have passed (user input checked before use).
class ArgumentError : public MarkedError<ErrorKind::argument> {
public:
    using MarkedError::MarkedError;
};

/// A wait that ran out. "TimeoutException after <h:mm:ss.ffffff>: <message>".
class TimeoutError : public Error {
public:
    TimeoutError(std::chrono::microseconds duration, const std::string& message,
                 ErrorReason reason = ErrorReason::none);
    std::chrono::microseconds duration() const { return m_duration; }
    const std::string& message() const { return m_message; }

private:
    std::chrono::microseconds m_duration;
    std::string m_message;
};

/// A file-system call that failed. "FileSystemException: <message>, path = '<path>'".
class FileSystemError : public Error {
public:
    FileSystemError(const std::string& message, const std::string& path, ErrorReason reason = ErrorReason::none);
    const std::string& message() const { return m_message; }
    const std::string& path() const { return m_path; }

private:
    std::string m_message;
    std::string m_path;
};

/// A caught failure kept as a value: its kind and reason, and its text form (possibly redacted).
struct ErrorRecord {
    ErrorKind kind{ErrorKind::general};
    ErrorReason reason{ErrorReason::none};
    std::string text{};

    bool operator==(const ErrorRecord&) const = default;
};

/// The record of any caught failure: a system `Error` keeps its kind and reason, every other
/// failure is `general` with the text of `errorText`.
ErrorRecord errorRecord(const std::exception_ptr& error);

/// "h:mm:ss.ffffff", the duration form of time-out texts.
std::string formatDuration(std::chrono::microseconds duration);

/// The text form of any caught failure: `what()` for standard exceptions, a fixed text otherwise.
std::string errorText(const std::exception_ptr& error);

} // namespace kelvara
