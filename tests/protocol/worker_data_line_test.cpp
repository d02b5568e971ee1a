/*
 * Checks the one-line JSON form for raw bytes. workerDataLine must produce exactly the compact
 * object {"data":<base64>} followed by a newline. vehicle_tls::compactDataText must return the
 * quoted text only for lines of precisely that compact shape, and give nothing otherwise so the
 * full JSON parser reads them.
 */
#include "core/json.h"
#include "platform/strict_base64.h"
#include "protocol/tls/worker_data_line.h"
#include "vehicle_tls/data_line_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara {
namespace {

TEST(WorkerDataLineTest, isTheCompactJsonLineOfTheBytes) {
    QByteArray everyByte;
    // Lengths 0 to 3 cover each base64 length remainder, and this buffer holds every byte value
    // once.
    for (int value = 0; value < 256; ++value) {
        everyByte.append(static_cast<char>(value));
    }
    for (const QByteArray& bytes : {QByteArray(), QByteArray("a"), QByteArray("ab"), QByteArray("abc"), everyByte}) {
        Json line = Json::object();
        line["data"] = encodeBase64(bytes);
        EXPECT_EQ(workerDataLine(bytes), dumpCompact(line) + "\n");
    }
}

TEST(WorkerDataLineTest, compactLinesGiveTheTextTheParserReads) {
    for (const std::string line :
         {R"({"data":""})", R"({"data":"YWI="})", R"({"data":"+/09azAZ"})", R"({"data":"Y==="})"}) {
        const auto text = vehicle_tls::compactDataText(line);
        ASSERT_TRUE(text) << line;
        EXPECT_EQ(*text, parseJson(line)["data"].get<std::string>()) << line;
    }
}

TEST(WorkerDataLineTest, everyOtherLineIsLeftToTheParser) {
    for (const std::string line :
         {R"({ "data":"YWI="})", R"({"data":"YWI="} )", R"({"data":"Y\u0057I="})", R"({"data":"YWI=","x":1})",
          R"({"x":1,"data":"YWI="})", R"({"data":"YW"}"})", R"({"data":"YW\"})", R"({"data":"Y I="})",
          R"({"data":"YWI="}})", R"({"data":1})", R"({"data":")", R"("})", R"({"error":"x"})", ""}) {
        // Spacing, an escape, extra or reordered keys, quotes or spaces in the text, a non-string
        // value, cut-off lines and the empty line all fall through.
        EXPECT_FALSE(vehicle_tls::compactDataText(line)) << line;
    }
}

} // namespace
} // namespace kelvara
