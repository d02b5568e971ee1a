/*
 * Tests the worker's strict Base64 codec, its JSON data-line writer and the session timeout parser
 * directly, without starting a worker. Round trips cover each padding length and raw bytes, the
 * refusal list covers inputs a lenient decoder would take, and the timeout cases pin the clamp
 * range and the refused types.
 */
#include "vehicle_tls/base64.h"
#include "vehicle_tls/vehicle_tls_worker.h"
#include "vehicle_tls/worker_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvara::vehicle_tls {
namespace {

TEST(StrictBase64Test, DecodesWhatItEncodes) {
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        const Bytes bytes(text.begin(), text.end());
        EXPECT_EQ(decodeBase64Strict(encodeBase64(bytes)), bytes) << encodeBase64(bytes);
    }
    // Two bytes must end in one padding sign.
    EXPECT_EQ(encodeBase64(Bytes{'a', 'b'}), "YWI=");
}

TEST(StrictBase64Test, RefusesWhatALenientDecoderWouldAccept) {
    // Missing padding, inner space, trailing newline, padding in the middle, too much padding,
    // leading or inner '=', URL-safe letters, a length of five, and final letters whose unused
    // bits are not zero.
    for (const char* text : {"YWI", "YW I=", "YWI=\n", "YW==YWJj", "Y===", "=YWI", "YW=I", "YWI-", "YWI_",
                             "YQ===", "QR==", "QUJ=", "YWJ="}) {
        EXPECT_THROW(decodeBase64Strict(text), WorkerError) << text;
    }
}

TEST(DataLineTest, IsTheLineTheJsonWriterWouldPrint) {
    std::string everyByte;
    // Covers every byte value 0 to 255, including bytes that are not valid UTF-8 on their own.
    for (int value = 0; value < 256; ++value) {
        everyByte += static_cast<char>(value);
    }
    for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", everyByte}) {
        const Bytes bytes(text.begin(), text.end());
        const std::string expected =
            Json{{"data", encodeBase64(bytes)}}.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
        EXPECT_EQ(dataLine(bytes.data(), bytes.size()), expected);
    }
}

TEST(SessionTimeoutTest, IsClampedToItsRange) {
    // Values under 0.1, including zero and negatives, become 0.1; values over 30 become 30; values
    // in between are kept.
    const std::vector<std::pair<Json, double>> cases = {{0, 0.1},   {-4, 0.1},   {0.05, 0.1}, {5, 5.0},
                                                        {2.5, 2.5}, {120, 30.0}, {30.5, 30.0}};
    for (const auto& [value, expected] : cases) {
        EXPECT_DOUBLE_EQ(sessionTimeout(value).count(), expected) << value.dump();
    }
}

TEST(SessionTimeoutTest, RefusesWhatIsNotAFiniteNumber) {
    // Strings, booleans, null, infinity and NaN are all refused, not converted.
    for (const Json& value : {Json("5"), Json(true), Json(nullptr), Json(std::numeric_limits<double>::infinity()),
                              Json(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_THROW(sessionTimeout(value), WorkerError) << value.dump();
    }
}

} // namespace
} // namespace kelvara::vehicle_tls
