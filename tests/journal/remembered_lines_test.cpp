#include "journal/remembered_lines.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace kelvara;

namespace {

std::string concatenated(const RedactedText& text) {
    std::string result;
    for (const std::string_view piece : text.pieces) {
        result += piece;
    }
    return result;
}

std::string joinedByLineFeeds(const std::deque<std::string>& lines) {
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        result += (i > 0 ? "\n" : "") + lines[i];
    }
    return result;
}

} // namespace

// Checked against the plain form it replaces: a deque of strings cut to the limit, joined by line feeds.
TEST(RememberedLines, keepTheLastLinesWholeAcrossBlocks) {
    constexpr std::size_t kBlock = RememberedLines::kBlockBytes;
    std::vector<std::string> thousandByteLines;
    for (int i = 0; i < 2000; ++i) {
        thousandByteLines.push_back(std::to_string(i) + std::string(1000, 'm'));
    }
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"none", 3, {}},
        {"one empty line", 3, {""}},
        {"fewer than the limit", 5, {"a", "", "b\nc"}},
        {"the oldest dropped", 2, {"a", "b", "c", "d"}},
        {"lines that fill blocks exactly", 4, {std::string(kBlock - 1, 'a'), std::string(kBlock - 1, 'b'), "c"}},
        {"a line larger than a block", 2, {"a", std::string(2 * kBlock, 'x'), "b", "c"}},
        {"many blocks, most of them dropped", 50, thousandByteLines},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RememberedLines memory(testCase.limit);
        std::deque<std::string> model;
        for (const std::string& line : testCase.lines) {
            const std::string_view stored = memory.push(
                {line.substr(0, line.size() / 2), line.substr(line.size() / 2)});
            EXPECT_EQ(stored, line + "\n");
            model.push_back(line);
            if (model.size() > testCase.limit) {
                model.pop_front();
            }
        }
        EXPECT_EQ(memory.size(), model.size());
        EXPECT_EQ(memory.lines(), model);
        EXPECT_EQ(concatenated(memory.joined()), joinedByLineFeeds(model));
    }
}

// A new journal writes the lent text while other threads go on logging: later lines land after its
// bytes, and the blocks the memory drops live as long as the text.
TEST(RememberedLines, aLentTextStaysAsItWasWhileLinesComeAndGo) {
    RememberedLines memory(100);
    for (int i = 0; i < 300; ++i) {
        memory.push({"old " + std::to_string(i), std::string(2000, 'o')});
    }
    const RedactedText lent = memory.joined();
    const std::string before = concatenated(lent);
    ASSERT_GT(lent.pieces.size(), 1u) << "the text spans several blocks";

    for (int i = 0; i < 1000; ++i) {
        memory.push({"new " + std::to_string(i), std::string(2000, 'n')});
    }
    EXPECT_EQ(concatenated(lent), before);
    memory.clear();
    EXPECT_EQ(concatenated(lent), before);
    EXPECT_TRUE(memory.joined().pieces.empty());
}
