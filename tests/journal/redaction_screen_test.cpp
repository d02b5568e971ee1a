#include "core/processor.h"
#include "journal/diagnostic_redaction_screen.h"
#include "kit/test_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kelvara;

// The block screens of every processor path must give the same mask for every input: the walk
// finds its triggers only among the candidates, so a place one path drops is a secret it leaves.

namespace {

using ScreenBlock = std::array<char, detail::kTriggerScreenRead>;

struct ScreenPath {
    const char* name;
    std::uint64_t (*screen)(const char*);
};

/// The paths this processor runs, the portable one first.
std::vector<ScreenPath> screenPaths() {
    std::vector<ScreenPath> paths = {{"portable", &detail::triggerCandidatesPortable}};
#if defined(__SSE2__)
    paths.push_back({"SSE2", &detail::triggerCandidatesSse2});
    if (processorRunsAvx2()) {
        paths.push_back({"AVX2", &detail::triggerCandidatesAvx2});
    }
#endif
    return paths;
}

/// `text` as a block, padded with zero bytes as the screen pads a text's last bytes.
ScreenBlock blockOf(const std::string& text) {
    ScreenBlock block{};
    std::copy_n(text.begin(), std::min(text.size(), block.size()), block.begin());
    return block;
}

std::uint64_t maskOf(std::initializer_list<int> places) {
    std::uint64_t mask = 0;
    for (const int place : places) {
        mask |= std::uint64_t{1} << place;
    }
    return mask;
}

std::string shownBlock(const ScreenBlock& block) {
    std::string shown;
    for (const char c : block) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(c));
        shown += hex;
    }
    return shown;
}

} // namespace

TEST(TriggerScreen, marksThePlacesWhereATriggerMayStart) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"lone trigger bytes", "a<b=c>d?e:f&g/h@i", maskOf({1, 3, 5, 7, 9, 11, 13})},
        {"their neighbours", "%'.09;A,\\|`O\x1A\x1C\x7F", 0},
        {"two dashes, not one", "a-b--c---d", maskOf({3, 6, 7})},
        {"bearer by its b and r in any case", "Bearer bEaReR bxxxxr bxxxr", maskOf({0, 7, 14})},
        {"web token by its J", "eyJhbG xJ", maskOf({0, 6})},
        {"bytes from 0x80 up", "\xBC\xBA\xA6\xAF\xC0\xAD\xAD\xC2\xCA\xE2xxxx\xF2 b\x80\x80\x80\x80\xD2", 0},
        {"two dashes across the block's end", std::string(63, 'x') + "--", maskOf({63})},
        {"bearer's r past the block's end", std::string(63, 'x') + "bxxxxr", maskOf({63})},
        {"J past the block's end", std::string(62, 'x') + "xxJJ", maskOf({62, 63})},
        {"a text's last bytes before the padding", std::string(59, 'x') + "bxxx-", 0},
    };
    for (const ScreenPath& path : screenPaths()) {
        for (const Case& c : cases) {
            EXPECT_EQ(path.screen(blockOf(c.text).data()), c.expected) << path.name << ": " << c.name;
        }
    }
}

TEST(TriggerScreen, everyPathGivesTheSameMaskForEveryByteAtEveryPlace) {
    const std::vector<ScreenPath> paths = screenPaths();
    std::mt19937 random(test::testSeed());
    // Backgrounds of trigger bytes, their later bytes and others, so that every byte value meets
    // every condition of the screen on either side of it.
    const std::string alphabet = "<=>?:&/@-bBrRJ x\x80\xC2\xF2";
    for (int round = 0; round < 4; ++round) {
        for (std::size_t place = 0; place < detail::kTriggerScreenRead; ++place) {
            for (unsigned value = 0; value < 256; ++value) {
                ScreenBlock block{};
                for (char& c : block) {
                    c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
                }
                block[place] = static_cast<char>(value);
                const std::uint64_t expected = paths.front().screen(block.data());
                for (const ScreenPath& path : paths) {
                    ASSERT_EQ(path.screen(block.data()), expected) << path.name << " on " << shownBlock(block);
                }
            }
        }
    }
    if (!processorRunsAvx2()) {
        GTEST_SKIP() << "this processor runs no AVX2: that path is not compared";
    }
}

TEST(TriggerScreen, screensATextsLastBytesInAPaddedCopy) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t at;
        std::uint64_t expected;
    };
    const std::string tail = "a:b--c Bearer";
    const Case cases[] = {
        {"a short text", tail, 0, maskOf({1, 3, 7})},
        {"from within it", tail, 4, maskOf({3})},
        {"the end of a long one", std::string(100, 'x') + tail, 103, maskOf({0, 4})},
        {"a later byte past the end", "x--b", 1, maskOf({0})},
        {"its last place", "x-", 1, 0},
    };
    for (const Case& c : cases) {
        // The text alone in its own allocation, so a read past its end is one the sanitizers see.
        const auto bytes = std::make_unique<char[]>(c.text.size());
        std::copy(c.text.begin(), c.text.end(), bytes.get());
        EXPECT_EQ(detail::triggerCandidates(std::string_view(bytes.get(), c.text.size()), c.at), c.expected) << c.name;
    }
}
