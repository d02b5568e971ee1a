#include "journal/diagnostic_redaction_screen.h"

#include "core/processor.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kelvara::detail {
namespace {

/// The first bytes that make a candidate on their own: "<" too, which shares a test with "=",
/// ">" and "?".
constexpr bool startsTriggerAlone(unsigned char c) {
    return (c & 0xFCU) == 0x3CU || c == ':' || c == '&' || c == '/';
}

constexpr bool isLetterB(unsigned char c) {
    return (c | 0x20U) == 'b';
}

bool mayStartTrigger(const char* bytes, std::size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    // Options and PEM lines start with two dashes: dates and names hold single ones everywhere.
    const bool dashes = c == '-' && bytes[at + 1] == '-';
    const bool bearer = isLetterB(c) && (static_cast<unsigned char>(bytes[at + 5]) | 0x20U) == 'r';
    return startsTriggerAlone(c) || dashes || bearer || bytes[at + 2] == 'J';
}

#if defined(__SSE2__)
// The AVX2 screen sorts 32 bytes at a time into groups of first bytes by two table look-ups, one
// by a byte's low nibble and one by its high nibble: a byte is in a group where both entries hold
// the group's bit. That is exact for a group whose bytes are every pairing of its high and low
// nibbles, so the lone triggers take two groups.
constexpr std::uint8_t kAloneAt2x = 0x01;
constexpr std::uint8_t kAloneAt3x = 0x02;
constexpr std::uint8_t kAlone = kAloneAt2x | kAloneAt3x;
constexpr std::uint8_t kDash = 0x04;
constexpr std::uint8_t kLetterB = 0x08;

struct ByteGroup {
    std::uint8_t bit;
    std::string_view bytes;
};

constexpr std::array<ByteGroup, 4> kByteGroups = {{
    {kAloneAt2x, "&/"},
    {kAloneAt3x, ":<=>?"},
    {kDash, "-"},
    {kLetterB, "Bb"},
}};

/// The groups' bits by the nibble of their bytes that `shift` brings down.
constexpr std::array<std::uint8_t, 16> groupsByNibble(unsigned shift) {
    std::array<std::uint8_t, 16> table{};
    for (const ByteGroup& group : kByteGroups) {
        for (const char c : group.bytes) {
            table[(static_cast<unsigned char>(c) >> shift) & 0x0FU] |= group.bit;
        }
    }
    return table;
}

constexpr std::array<std::uint8_t, 16> kGroupsByLowNibble = groupsByNibble(0);
constexpr std::array<std::uint8_t, 16> kGroupsByHighNibble = groupsByNibble(4);

/// Whether the tables put every byte in just the groups of the portable screen's tests: a group
/// that is no pairing of nibbles would take in bytes of its own.
constexpr bool nibbleGroupsSortEveryByte() {
    for (unsigned c = 0; c < 256; ++c) {
        const auto groups = static_cast<unsigned>(kGroupsByLowNibble[c & 0x0FU] & kGroupsByHighNibble[c >> 4]);
        const auto value = static_cast<unsigned char>(c);
        if (((groups & kAlone) != 0) != startsTriggerAlone(value) || ((groups & kDash) != 0) != (c == '-') ||
            ((groups & kLetterB) != 0) != isLetterB(value)) {
            return false;
        }
    }
    return true;
}
static_assert(nibbleGroupsSortEveryByte(), "the nibble tables sort bytes as the portable screen does");

__attribute__((target("avx2"))) __m256i loadAvx2(const char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

/// `c` in every byte, broadcast from one byte in memory: g++ 12 builds `_mm256_set1_epi8(c)` in
/// three instructions instead, at every call of the screen.
__attribute__((target("avx2"))) __m256i everyByteAvx2(std::uint8_t c) {
    return _mm256_broadcastb_epi8(_mm_cvtsi32_si128(c));
}

/// A 16-entry table in both 128-bit lanes: a byte shuffle looks up within each lane.
__attribute__((target("avx2"))) __m256i nibbleTableAvx2(const std::array<std::uint8_t, 16>& table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

/// The groups of each of the 32 bytes of `block`. The low nibble needs no mask: the shuffle takes
/// an index's low four bits and gives zero where its top bit is set, as a byte from 0x80 up, which
/// is in no group.
__attribute__((target("avx2"))) __m256i nibbleGroupsAvx2(__m256i block) {
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi16(block, 4), everyByteAvx2(0x0F));
    return _mm256_and_si256(_mm256_shuffle_epi8(nibbleTableAvx2(kGroupsByLowNibble), block),
                            _mm256_shuffle_epi8(nibbleTableAvx2(kGroupsByHighNibble), highNibbles));
}

__attribute__((target("avx2"))) __m256i equalAvx2(__m256i block, char c) {
    return _mm256_cmpeq_epi8(block, everyByteAvx2(static_cast<std::uint8_t>(c)));
}

/// `where` (all ones or zero in each byte) as the bit of `group`.
__attribute__((target("avx2"))) __m256i asGroupAvx2(__m256i where, std::uint8_t group) {
    return _mm256_and_si256(where, everyByteAvx2(group));
}

/// The candidates among the 32 places from `bytes`, one bit a place, as `mayStartTrigger` finds them.
/// Inlined, so that a block's two steps share their constants.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t triggerCandidatesIn32Avx2(const char* bytes) {
    // A dash and a "b" stay candidates only with their later byte; a lone trigger always does.
    const __m256i dashFollows = asGroupAvx2(equalAvx2(loadAvx2(bytes + 1), '-'), kDash);
    const __m256i rFollows = asGroupAvx2(equalAvx2(_mm256_or_si256(loadAvx2(bytes + 5), everyByteAvx2(0x20)), 'r'),
                                         kLetterB);
    const __m256i kept = _mm256_or_si256(_mm256_or_si256(dashFollows, rFollows), everyByteAvx2(kAlone));
    const __m256i started = _mm256_and_si256(nibbleGroupsAvx2(loadAvx2(bytes)), kept);
    const __m256i none = _mm256_andnot_si256(equalAvx2(loadAvx2(bytes + 2), 'J'),
                                             _mm256_cmpeq_epi8(started, _mm256_setzero_si256()));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}
#endif

} // namespace

std::uint64_t triggerCandidatesPortable(const char* bytes) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < 64; ++k) {
        if (mayStartTrigger(bytes, k)) {
            mask |= std::uint64_t{1} << k;
        }
    }
    return mask;
}

#if defined(__SSE2__)
std::uint64_t triggerCandidatesSse2(const char* bytes) {
    std::uint64_t mask = 0;
    const auto equal = [](__m128i block, char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i lowTwoBitsCleared = _mm_set1_epi8(static_cast<char>(0xFC));
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 64; k += 16) {
        const auto load = [&](std::size_t ahead) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k + ahead));
        };
        const __m128i first = load(0);
        const __m128i single = _mm_or_si128(
            _mm_or_si128(equal(_mm_and_si128(first, lowTwoBitsCleared), '<'), equal(first, ':')),
            _mm_or_si128(equal(first, '&'), equal(first, '/')));
        const __m128i dashes = _mm_and_si128(equal(first, '-'), equal(load(1), '-'));
        const __m128i bearer = _mm_and_si128(equal(_mm_or_si128(first, caseBit), 'b'),
                                             equal(_mm_or_si128(load(5), caseBit), 'r'));
        const __m128i any = _mm_or_si128(_mm_or_si128(single, dashes), _mm_or_si128(bearer, equal(load(2), 'J')));
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(any))) << k;
    }
    return mask;
}

__attribute__((target("avx2"))) std::uint64_t triggerCandidatesAvx2(const char* bytes) {
    return std::uint64_t{triggerCandidatesIn32Avx2(bytes)} | std::uint64_t{triggerCandidatesIn32Avx2(bytes + 32)} << 32;
}
#endif

namespace {

using BlockScreen = std::uint64_t (*)(const char*);

BlockScreen blockScreenOfThisProcessor() {
#if defined(__SSE2__)
    return processorRunsAvx2() ? &triggerCandidatesAvx2 : &triggerCandidatesSse2;
#else
    return &triggerCandidatesPortable;
#endif
}

std::uint64_t screenChosenFirst(const char* bytes);

/// The block screen of this processor (the program is built for every x86-64 processor), chosen
/// at the first call. Every 64 bytes of a text read it, so it is one load, without the guard of a
/// function's static; threads that choose at once choose alike.
constinit std::atomic<BlockScreen> chosenBlockScreen(&screenChosenFirst);

std::uint64_t screenChosenFirst(const char* bytes) {
    const BlockScreen screen = blockScreenOfThisProcessor();
    chosenBlockScreen.store(screen, std::memory_order_relaxed);
    return screen(bytes);
}

std::uint64_t screenBlock(const char* bytes) {
    return chosenBlockScreen.load(std::memory_order_relaxed)(bytes);
}

} // namespace

std::uint64_t triggerCandidates(std::string_view text, std::size_t at) {
    const std::size_t available = text.size() - at;
    if (available >= kTriggerScreenRead) {
        return screenBlock(text.data() + at);
    }
    // Near the end, the rest of the text is screened in a copy padded with zero bytes, which
    // start no trigger and end none.
    std::array<char, kTriggerScreenRead> padded{};
    std::memcpy(padded.data(), text.data() + at, available);
    return screenBlock(padded.data());
}

} // namespace kelvara::detail
