#include "protocol/doip/doip_traffic_tally.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

TEST(DoipTrafficTally, countsIgnoredFramesByTypeAndSourceWithinABoundedLine) {
    DoipTrafficTally tally;
    tally.startRead(0us);
    EXPECT_EQ(tally.takeSummary(0us), "");
    tally.countIgnored(0x4242, std::nullopt);
    tally.countIgnored(0x8001, 0x2000);
    tally.countIgnored(0x4242, std::nullopt);
    tally.countIgnored(0x8001, 0x2001);
    EXPECT_EQ(tally.takeSummary(0us), "Not logged one by one: ignored type=4242 count=2; ignored type=8001 "
                                      "source=2000 count=1; ignored type=8001 source=2001 count=1.");
    // A flood of ever new kinds keeps the line short: past eight kinds they are counted together.
    for (std::uint16_t type = 0; type < 1000; ++type) {
        tally.countIgnored(type, std::nullopt);
    }
    const std::string line = tally.takeSummary(0us);
    EXPECT_NE(line.find("ignored type=0007 count=1; ignored of other types and sources count=992."), std::string::npos)
        << line;
    EXPECT_LT(line.size(), 400u);
}

TEST(DoipTrafficTally, writesOutTheFirstAliveCheckAndTheChunksOfAReadsBudget) {
    DoipTrafficTally tally;
    tally.startRead(0us);
    EXPECT_TRUE(tally.countAliveCheck());
    EXPECT_FALSE(tally.countAliveCheck());
    EXPECT_FALSE(tally.countAliveCheck());
    EXPECT_TRUE(tally.logsChunk(1000));
    EXPECT_TRUE(tally.logsChunk(100)); // spends the budget, and is logged whole
    EXPECT_FALSE(tally.logsChunk(50));
    EXPECT_FALSE(tally.logsChunk(70));
    EXPECT_EQ(tally.takeSummary(0us),
              "Not logged one by one: alive checks answered count=2; received chunks not written out count=2 "
              "bytes=120.");
    // A new period writes out its first alive check again; a new read its chunks again.
    EXPECT_TRUE(tally.countAliveCheck());
    EXPECT_FALSE(tally.logsChunk(10));
    tally.startRead(0us);
    EXPECT_TRUE(tally.logsChunk(DoipTrafficTally::kChunkBytesPerRead + 1));
    EXPECT_FALSE(tally.logsChunk(1));
}

TEST(DoipTrafficTally, isDueOncePerPeriodWhenSomethingWasLeftOut) {
    DoipTrafficTally tally;
    tally.startRead(5s);
    EXPECT_FALSE(tally.due(7s)); // nothing to say
    tally.countIgnored(0x4242, std::nullopt);
    EXPECT_FALSE(tally.due(5s + 999ms));
    EXPECT_TRUE(tally.due(6s));
    tally.takeSummary(6s);
    tally.countIgnored(0x4242, std::nullopt);
    EXPECT_FALSE(tally.due(6s + 500ms));
    EXPECT_TRUE(tally.due(7s));
}

} // namespace
} // namespace kelvara
