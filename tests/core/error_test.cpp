/*
 * Tests the error hierarchy. Every Error subclass carries an ErrorKind and an optional
 * ErrorReason, and it formats its text with a prefix for its kind. errorRecord turns any
 * exception_ptr into a kind, reason and text, and errorText gives only the text; exceptions
 * outside the hierarchy fall back to the general kind. formatDuration gives the
 * hours-minutes-seconds form that timeout texts use.
 */
#include "core/error.h"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono_literals;

TEST(ErrorTextForms, eachKindCarriesItsMarker) {
    struct Case {
        std::exception_ptr failure;
        ErrorKind kind;
        const char* text;
    };
    // A timeout's text holds its duration, so 2 s appears as 0:00:02.000000; a FileSystemError
    // adds the path after its message.
    const Case cases[] = {
        {std::make_exception_ptr(FormatError("bad byte")), ErrorKind::format, "FormatException: bad byte"},
        {std::make_exception_ptr(StateError("closed")), ErrorKind::state, "Bad state: closed"},
        {std::make_exception_ptr(TimeoutError(2s, "Routing activation timed out")), ErrorKind::timeout,
         "TimeoutException after 0:00:02.000000: Routing activation timed out"},
        {std::make_exception_ptr(SocketError("Connection refused")), ErrorKind::socket,
         "SocketException: Connection refused"},
        {std::make_exception_ptr(TlsHandshakeError("certificate rejected")), ErrorKind::tlsHandshake,
         "HandshakeException: certificate rejected"},
        {std::make_exception_ptr(FileSystemError("Cannot open file", "/tmp/x")), ErrorKind::fileSystem,
         "FileSystemException: Cannot open file, path = '/tmp/x'"},
        {std::make_exception_ptr(HttpClientError("Connection closed")), ErrorKind::httpClient,
         "ClientException: Connection closed"},
        {std::make_exception_ptr(ArgumentError("negative")), ErrorKind::argument, "Invalid argument(s): negative"},
        {std::make_exception_ptr(Error("plain")), ErrorKind::general, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ErrorRecord record = errorRecord(c.failure);
        EXPECT_EQ(record.text, c.text);
        EXPECT_EQ(record.kind, c.kind);
        // When no reason is given to the constructor, the record carries ErrorReason::none.
        EXPECT_EQ(record.reason, ErrorReason::none);
        // Callers catch by the kind's class and by the common base.
        try {
            std::rethrow_exception(c.failure);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
}

TEST(ErrorRecords, keepTheReasonAndTellForeignFailuresByTextAlone) {
    EXPECT_EQ(errorRecord(std::make_exception_ptr(StateError("Please sign in first.", ErrorReason::sessionUnverified))),
              (ErrorRecord{ErrorKind::state, ErrorReason::sessionUnverified, "Bad state: Please sign in first."}));
    EXPECT_EQ(errorRecord(std::make_exception_ptr(TimeoutError(1s, "late", ErrorReason::vehicleLink))).reason,
              ErrorReason::vehicleLink);
    EXPECT_EQ(errorRecord(std::make_exception_ptr(FileSystemError("full", "/x", ErrorReason::secureConnection))).reason,
              ErrorReason::secureConnection);
    EXPECT_EQ(errorRecord(std::make_exception_ptr(std::runtime_error("library broke"))),
              (ErrorRecord{ErrorKind::general, ErrorReason::none, "library broke"}));
    // A thrown value that is not a std::exception has no what(), so the record gets a fixed text.
    EXPECT_EQ(errorRecord(std::make_exception_ptr(42)),
              (ErrorRecord{ErrorKind::general, ErrorReason::none, "Unknown error"}));
    // An empty exception_ptr maps to the default-constructed record rather than throwing.
    EXPECT_EQ(errorRecord(nullptr), ErrorRecord{});
}

TEST(ErrorTextForms, durationsKeepMicrosecondsAndHours) {
    EXPECT_EQ(formatDuration(0us), "0:00:00.000000");
    EXPECT_EQ(formatDuration(750ms), "0:00:00.750000");
    // Hours are not zero-padded, and the fraction always has six digits: 3 h 2 min 1 s 5 µs
    // becomes 3:02:01.000005.
    EXPECT_EQ(formatDuration(3h + 2min + 1s + 5us), "3:02:01.000005");
    // A negative duration gets a leading minus, and the absolute value is formatted as usual.
    EXPECT_EQ(formatDuration(-1500ms), "-0:00:01.500000");
}

TEST(ErrorTextForms, errorTextOfAnyException) {
    EXPECT_EQ(errorText(std::make_exception_ptr(StateError("x"))), "Bad state: x");
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unknown error");
    EXPECT_EQ(errorText(nullptr), "");
}
