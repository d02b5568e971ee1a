#include "core/error.h"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono_literals;

TEST(ErrorTextForms, eachKindCarriesItsMarker) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {FormatError("bad byte").what(), "FormatException: bad byte"},
        {StateError("closed").what(), "Bad state: closed"},
        {TimeoutError(2s, "Routing activation timed out").what(),
         "TimeoutException after 0:00:02.000000: Routing activation timed out"},
        {SocketError("Connection refused").what(), "SocketException: Connection refused"},
        {TlsHandshakeError("certificate rejected").what(), "HandshakeException: certificate rejected"},
        {FileSystemError("Cannot open file", "/tmp/x").what(),
         "FileSystemException: Cannot open file, path = '/tmp/x'"},
        {HttpClientError("Connection closed").what(), "ClientException: Connection closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(ErrorTextForms, durationsKeepMicrosecondsAndHours) {
    EXPECT_EQ(formatDuration(0us), "0:00:00.000000");
    EXPECT_EQ(formatDuration(750ms), "0:00:00.750000");
    EXPECT_EQ(formatDuration(3h + 2min + 1s + 5us), "3:02:01.000005");
    EXPECT_EQ(formatDuration(-1500ms), "-0:00:01.500000");
}

TEST(ErrorTextForms, errorTextOfAnyException) {
    EXPECT_EQ(errorText(std::make_exception_ptr(StateError("x"))), "Bad state: x");
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unknown error");
    EXPECT_EQ(errorText(nullptr), "");
}
