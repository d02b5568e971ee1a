#include "journal/diagnostic_redaction.h"

#include "core/held_secrets.h"
#include "journal/diagnostic_redaction_detail.h"
#include "journal/diagnostic_redaction_masks.h"
#include "journal/diagnostic_redaction_screen.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Redaction of text is one walk from the start of the text to its end. Every rule has a
// searcher that only moves forward (mostly memchr and memmem), the walk takes the nearest
// match of any rule, writes the text before it and the replacement into one output buffer, and
// goes on from just after the match's trigger, through the text it masked: a rule triggered
// inside another's match whose own match reaches further ("token: --password S1") extends the
// mask. The walk visits every place once and the searches never move back, so the cost stays
// linear in the size of the text whatever it holds, and a text with nothing to mask is not copied.

namespace kelvara {
namespace {

using detail::isSecretName;
using detail::kRedacted;
using detail::MaskedStretch;
using detail::MaskedWriter;
using detail::PendingMasks;
using detail::RedactionMask;

constexpr std::string_view kDoubleQuote = "\"";
constexpr std::string_view kApostrophe = "'";

constexpr std::size_t npos = std::string_view::npos;

unsigned char byte(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

char folded(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiSpace(unsigned char c) {
    // One comparison for the bytes above the space, which nearly all are.
    return c <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r'));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool isNameChar(unsigned char c) {
    return isWordChar(c) || c == '-';
}

constexpr bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// For each byte, whether it belongs to a name (`isNameChar`): names are read backwards from
/// every separator, so this costs one look-up a character.
constexpr std::array<bool, 256> kNameChars = [] {
    std::array<bool, 256> names{};
    for (unsigned c = 0; c < 256; ++c) {
        names[c] = isNameChar(static_cast<unsigned char>(c));
    }
    return names;
}();

bool isParameterStart(char c) {
    return c == '?' || c == '&';
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

bool isEscapedSpaceLetter(char c) {
    return c == 'n' || c == 'r' || c == 't';
}

/// For each byte, whether a white-space character (`spaceAt`) can start with it: the values and
/// names that are read up to the next white space are made of bytes that cost this one look-up.
constexpr std::array<bool, 256> kSpaceStarts = [] {
    std::array<bool, 256> starts{};
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r', '\\'}) {
        starts[static_cast<unsigned char>(c)] = true;
    }
    for (const unsigned c : {0xC2U, 0xE1U, 0xE2U, 0xE3U, 0xEFU}) {
        starts[c] = true;
    }
    return starts;
}();

/// `spaceAt` of a byte that `kSpaceStarts` holds.
std::size_t spaceStartingAt(std::string_view text, std::size_t i) {
    const unsigned char c = byte(text, i);
    if (c == '\\') {
        return i + 1 < text.size() && isEscapedSpaceLetter(text[i + 1]) ? 2 : 0;
    }
    if (c < 0x80) {
        return isAsciiSpace(c) ? 1 : 0;
    }
    if (c == 0xC2) {
        return i + 1 < text.size() && byte(text, i + 1) == 0xA0 ? 2 : 0;
    }
    if (i + 2 >= text.size()) {
        return 0;
    }
    const unsigned char c1 = byte(text, i + 1);
    const unsigned char c2 = byte(text, i + 2);
    bool space = false;
    switch (c) {
    case 0xE1:
        space = c1 == 0x9A && c2 == 0x80;
        break;
    case 0xE2:
        space = (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
                (c1 == 0x81 && c2 == 0x9F);
        break;
    case 0xE3:
        space = c1 == 0x80 && c2 == 0x80;
        break;
    case 0xEF:
        space = c1 == 0xBB && c2 == 0xBF;
        break;
    default:
        break;
    }
    return space ? 3 : 0;
}

/// Byte length of the white-space character that starts at `i` (ASCII white space and the
/// Unicode spaces, as regular expressions know them, and the escapes "\n", "\r" and "\t" of
/// JSON quoted inside text), 0 when there is none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    return kSpaceStarts[byte(text, i)] ? spaceStartingAt(text, i) : 0;
}

/// Byte length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
    if (end == 0) {
        return 0;
    }
    if (end >= 2 && text[end - 2] == '\\' && isEscapedSpaceLetter(text[end - 1])) {
        return 2;
    }
    if (byte(text, end - 1) < 0x80) {
        return isAsciiSpace(byte(text, end - 1)) ? 1 : 0;
    }
    if (end >= 2 && spaceAt(text, end - 2) == 2) {
        return 2;
    }
    if (end >= 3 && spaceAt(text, end - 3) == 3) {
        return 3;
    }
    return 0;
}

std::size_t skipSpaces(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const std::size_t length = spaceAt(text, i);
        if (length == 0) {
            break;
        }
        i += length;
    }
    return i;
}

std::size_t skipBlanks(std::string_view text, std::size_t i) {
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    return i;
}

/// End of the run from `i` of characters that are neither white space nor in `stops`.
std::size_t runEnd(std::string_view text, std::size_t i, std::string_view stops) {
    while (i < text.size() && spaceAt(text, i) == 0 && stops.find(text[i]) == npos) {
        ++i;
    }
    return i;
}

bool startsWithFolded(std::string_view text, std::size_t i, std::string_view lowerWord) {
    if (i + lowerWord.size() > text.size()) {
        return false;
    }
    for (std::size_t k = 0; k < lowerWord.size(); ++k) {
        if (folded(text[i + k]) != lowerWord[k]) {
            return false;
        }
    }
    return true;
}

std::size_t findBytes(std::string_view text, std::size_t from, std::string_view needle) {
    if (from >= text.size()) {
        return npos;
    }
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

std::size_t findByte(std::string_view text, std::size_t from, char c) {
    if (from >= text.size()) {
        return npos;
    }
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

/// The nearest of some places: `std::min` of a list, without building the list at run time,
/// for the walk that asks it at every step.
template <typename... Places>
std::size_t nearest(std::size_t first, Places... rest) {
    ((first = std::min(first, rest)), ...);
    return first;
}

/// The next match of a forward-only search at or after a position. Queries move forward, so a
/// stretch of text is searched once however often it is asked about.
class NextMatch {
public:
    using Find = std::size_t (*)(std::string_view, std::size_t);
    NextMatch(std::string_view text, Find find) : m_text(text), m_find(find) {}
    std::size_t from(std::size_t position) {
        const bool known = m_searched && position >= m_searchedFrom && (m_found == npos || position <= m_found);
        if (!known) {
            m_searched = true;
            m_searchedFrom = position;
            m_found = m_find(m_text, position);
        }
        return m_found;
    }

private:
    std::string_view m_text;
    Find m_find;
    bool m_searched = false;
    std::size_t m_searchedFrom = 0;
    std::size_t m_found = npos;
};

/// How far a search that most texts never match looks ahead at one time: the walk reaches
/// what it has looked at while that is still in the processor's cache, where a search over the
/// whole text at once would read it from memory once more.
constexpr std::size_t kLookahead = 16 * 1024;

/// What a search that looks ahead a stretch at a time gives: a match (its place and size), or
/// the place up to which it found none (npos at the end of the text).
struct Ahead {
    std::size_t at = npos;
    std::size_t size = 0;
    bool match = false;
};

/// The next match of `Find` (called with a place and the place before which a match must start)
/// as `NextMatch` keeps it, looked for `kLookahead` bytes at a time.
template <typename Find>
class NextAhead {
public:
    NextAhead(std::size_t textSize, Find find, bool active = true)
        : m_textSize(textSize), m_find(std::move(find)), m_active(active) {}
    Ahead from(std::size_t position) {
        if (!m_active) {
            return {};
        }
        const bool known = m_searched && position >= m_searchedFrom &&
                           (m_next.match ? position <= m_next.at : position < m_next.at);
        if (!known) {
            m_searched = true;
            m_searchedFrom = position;
            const std::size_t before = m_textSize - position > kLookahead ? position + kLookahead : m_textSize;
            const HeldSecretSearch::Match found = m_find(position, before);
            if (found.start != npos) {
                m_next = {found.start, found.size, true};
            } else {
                m_next = {before == m_textSize ? npos : before, 0, false};
            }
        }
        return m_next;
    }

private:
    std::size_t m_textSize;
    Find m_find;
    bool m_active;
    bool m_searched = false;
    std::size_t m_searchedFrom = 0;
    Ahead m_next;
};

/// The secrets the program holds, for `NextAhead`.
struct HeldSecretsAhead {
    std::string_view text;
    std::shared_ptr<const HeldSecretSearch> search;
    HeldSecretSearch::Match operator()(std::size_t from, std::size_t before) const {
        return search->find(text, from, before);
    }
};

/// The search for the secrets held now in `text`; it finds nothing while none is held.
NextAhead<HeldSecretsAhead> heldSecretsAhead(std::string_view text) {
    std::shared_ptr<const HeldSecretSearch> search = heldSecretSearch();
    const bool active = search != nullptr;
    return NextAhead<HeldSecretsAhead>(text.size(), HeldSecretsAhead{text, std::move(search)}, active);
}

template <char C>
std::size_t findChar(std::string_view text, std::size_t from) {
    return findByte(text, from, C);
}

/// Whether the character at `i` follows an odd number of backslashes, which escape it.
bool isEscaped(std::string_view text, std::size_t i) {
    std::size_t backslashes = 0;
    while (i > backslashes && text[i - backslashes - 1] == '\\') {
        ++backslashes;
    }
    return backslashes % 2 == 1;
}

/// The next quote `Q` that a backslash does not escape: `"a\"b"` holds one quoted value.
template <char Q>
std::size_t findUnescapedQuote(std::string_view text, std::size_t from) {
    std::size_t at = findByte(text, from, Q);
    while (at != std::string_view::npos && isEscaped(text, at)) {
        at = findByte(text, at + 1, Q);
    }
    return at;
}

#if defined(__SSE2__)
/// The bits set in the low 16 bits of `mask`, looked up a byte at a time: without a known bit
/// counting instruction, `std::popcount` is a library call.
std::size_t bitsSetIn16(unsigned mask) {
    static constexpr std::array<std::uint8_t, 256> kBitsSet = [] {
        std::array<std::uint8_t, 256> counts{};
        for (unsigned b = 0; b < 256; ++b) {
            counts[b] = static_cast<std::uint8_t>(std::popcount(b));
        }
        return counts;
    }();
    return std::size_t{kBitsSet[mask & 0xFFU]} + kBitsSet[(mask >> 8) & 0xFFU];
}
#endif

/// Moves `start` back over name characters one at a time, up to the start of the text or the
/// letter of an escape ("\\n" ends the word before it).
std::size_t extendNameStart(std::string_view text, std::size_t start) {
    for (; start > 0; --start) {
        if (!kNameChars[byte(text, start - 1)] ||
            (isEscapedSpaceLetter(text[start - 1]) && start >= 2 && text[start - 2] == '\\')) {
            break;
        }
    }
    return start;
}

#if defined(__SSE2__)
/// `start` past the first character of the name where that is the letter of an escape ("\\n"
/// ends the word before it), which the block screen of `nameStartBefore` takes for a name
/// character. Only the first can be one: every other character follows a name character, not a
/// backslash.
std::size_t withoutEscapeLetter(std::string_view text, std::size_t start, std::size_t end) {
    return start < end && start > 0 && text[start - 1] == '\\' && isEscapedSpaceLetter(text[start]) ? start + 1 : start;
}
#endif

#if defined(__SSE2__)
constexpr std::size_t kNameBlock = 16;

/// The name characters and the letters among the 16 bytes of `bytes`, one bit a byte.
struct NameChars {
    unsigned inName = 0;
    unsigned letters = 0;
};

/// Inlined: a separator's name is classified by it, and a call would cost as much again.
[[gnu::always_inline]] inline NameChars nameCharsIn(__m128i bytes) {
    const auto unsignedAtMost = [](__m128i value, char limit) {
        return _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(limit)), value);
    };
    const auto equal = [](__m128i block, char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
    const __m128i letters = unsignedAtMost(_mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')),
                                           'z' - 'a');
    const __m128i digits = unsignedAtMost(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), '9' - '0');
    const __m128i nameChars = _mm_or_si128(_mm_or_si128(letters, digits),
                                           _mm_or_si128(equal(bytes, '_'), equal(bytes, '-')));
    return {static_cast<unsigned>(_mm_movemask_epi8(nameChars)), static_cast<unsigned>(_mm_movemask_epi8(letters))};
}

__m128i sixteenBytesBefore(std::string_view text, std::size_t end) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + end - kNameBlock));
}

/// Where the name characters that end a 16-byte block start in it (16 for none), given the
/// block's stops (the bytes that are no name character), not all zero.
unsigned nameStartInBlock(unsigned stops) {
    return static_cast<unsigned>(std::bit_width(stops)); // the place after the last stop
}
#endif

/// Where the name characters that end at `end` start, as `extendNameStart` reads them. A name is
/// read back from every separator of a text, so the 16 bytes before it are classified at once,
/// and only a name that fills them all is read on one character at a time; the escape that may
/// end it is looked for once, at its start.
std::size_t nameStartBefore(std::string_view text, std::size_t end) {
#if defined(__SSE2__)
    if (end > kNameBlock) {
        const unsigned stops = ~nameCharsIn(sixteenBytesBefore(text, end)).inName & 0xFFFFU;
        if (stops == 0) {
            return withoutEscapeLetter(text, extendNameStart(text, end - kNameBlock), end);
        }
        const std::size_t start = end - kNameBlock + nameStartInBlock(stops);
        return text[start - 1] == '\\' ? withoutEscapeLetter(text, start, end) : start;
    }
#endif
    return extendNameStart(text, end);
}

/// Quotes of other kinds than the ASCII ones, each with the text that closes it: backticks and
/// typographic quotes. Their values end at that text, never at a blank or a separator.
struct OtherQuote {
    std::string_view open;
    std::string_view close;
};
constexpr OtherQuote kOtherQuotes[] = {
    {"`", "`"},
    {"\xE2\x80\x9C", "\xE2\x80\x9D"}, // “ ”
    {"\xE2\x80\x9E", "\xE2\x80\x9C"}, // „ “
    {"\xE2\x80\x98", "\xE2\x80\x99"}, // ‘ ’
    {"\xC2\xAB", "\xC2\xBB"},         // « »
};

template <std::size_t K>
std::size_t findOtherQuoteClose(std::string_view text, std::size_t from) {
    return findBytes(text, from, kOtherQuotes[K].close);
}

/// How far a quoted value may reach over line breaks to its closing quote: further than the
/// longest value a log quotes (a PEM key of 4096 bits is about 3.3 KB), so that a quote that
/// stays open does not take the lines after it.
constexpr std::size_t kQuotedValueSpan = 4096;

// --- PEM blocks ------------------------------------------------------------------------------

/// After "-----BEGIN " or "-----END ": an optional upper-case word and a blank, then
/// "PRIVATE KEY-----". The end of that shape, or npos.
std::size_t privateKeyShapeEnd(std::string_view text, std::size_t i) {
    // "PRIVATE KEY BLOCK" is an OpenPGP key's armour ("-----BEGIN PGP PRIVATE KEY BLOCK-----").
    const auto tailEnd = [text](std::size_t at) {
        for (const std::string_view tail : {"PRIVATE KEY-----", "PRIVATE KEY BLOCK-----"}) {
            if (text.substr(at).starts_with(tail)) {
                return at + tail.size();
            }
        }
        return npos;
    };
    if (const std::size_t end = tailEnd(i); end != npos) {
        return end;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= 'A' && text[j] <= 'Z') {
        ++j;
    }
    return j > i && j < text.size() && text[j] == ' ' ? tailEnd(j + 1) : npos;
}

/// The start of the next "-----END " line of a private-key shape at or after `from`, or npos.
std::size_t findPrivateKeyEnd(std::string_view text, std::size_t from) {
    constexpr std::string_view kEnd = "-----END ";
    for (std::size_t e = from; (e = findBytes(text, e, kEnd)) != npos; ++e) {
        if (privateKeyShapeEnd(text, e + kEnd.size()) != npos) {
            return e;
        }
    }
    return npos;
}

/// The end of any PEM block (a certificate as well as a key) that begins at `begin`: through
/// the next "-----END <label>-----", or the end of the text.
std::size_t anyPemBlockEnd(std::string_view text, std::size_t begin) {
    const std::size_t end = findBytes(text, begin, "-----END ");
    const std::size_t close = end == npos ? npos : findBytes(text, end + 9, "-----");
    return close == npos ? text.size() : close + 5;
}

// --- URL token parameters ----------------------------------------------------------------------

constexpr std::string_view kTokenParameterNames[] = {
    "token=", "access_token=", "id_token=", "key=", "sig=", "signature=", "code="};

/// Where a URL parameter's name that starts at `from` ends: at the next "=", "&" or white space;
/// npos at the end of the text.
std::size_t findParameterNameEnd(std::string_view text, std::size_t from) {
    for (std::size_t j = from; j < text.size(); ++j) {
        if (text[j] == '=' || text[j] == '&' || spaceAt(text, j) != 0) {
            return j;
        }
    }
    return npos;
}

/// The end of "<name>=" for a token parameter whose name starts at `i`, or npos. `nameEnd(i)`
/// tells where a parameter's name that starts at `i` ends (`findParameterNameEnd`); it is asked
/// only for an "x-amz-" name, whose length is its own.
template <typename NameEnd>
std::size_t tokenParameterNameEnd(std::string_view text, std::size_t i, NameEnd&& nameEnd) {
    // Most parameters start with none of the names' first letters, and cost this one test.
    const char first = i < text.size() ? folded(text[i]) : '\0';
    if (first != 't' && first != 'a' && first != 'i' && first != 'k' && first != 's' && first != 'c' && first != 'x') {
        return npos;
    }
    if (startsWithFolded(text, i, "x-amz-")) {
        const std::size_t end = nameEnd(i);
        return end > i + 6 && end < text.size() && text[end] == '=' ? end + 1 : npos;
    }
    for (const std::string_view name : kTokenParameterNames) {
        if (name.front() == first && startsWithFolded(text, i, name)) {
            return i + name.size();
        }
    }
    return npos;
}

#if defined(__SSE2__)
constexpr bool isSpaceCandidate(unsigned char c) {
    return c <= ' ' || c == '\\' || c >= 0xC2;
}

constexpr bool spaceCandidatesHoldEveryStart() {
    for (unsigned c = 0; c < 256; ++c) {
        if (kSpaceStarts[c] && !isSpaceCandidate(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}
static_assert(spaceCandidatesHoldEveryStart(), "the 16-byte screen passes every byte that may start white space");

/// The places among the 16 bytes from `bytes` where white space may start: `isSpaceCandidate`. Values run tens of bytes
/// to the next white space, so they are read 16 bytes a step.
unsigned spaceCandidatesIn16(const char* bytes) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i upToSpace = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(' ')), block);
    const __m128i leadBytes = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(static_cast<char>(0xC2))), block);
    const __m128i backslashes = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(upToSpace, leadBytes), backslashes)));
}
#endif

std::size_t findSpace(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= text.size(); i += 16) {
        for (unsigned candidates = spaceCandidatesIn16(text.data() + i); candidates != 0;
             candidates &= candidates - 1) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(candidates));
            if (spaceStartingAt(text, at) != 0) {
                return at;
            }
        }
    }
#endif
    for (; i < text.size(); ++i) {
        if (spaceAt(text, i) != 0) {
            return i;
        }
    }
    return npos;
}

/// What ends a run of a value's characters besides white space: nothing, a value's stops, a
/// bearer token's, a query parameter's.
enum class RunStops {
    none,
    value,
    token,
    parameter
};

constexpr std::string_view kValueStops = ",;}";
constexpr std::string_view kTokenStops = ",\"'}";
constexpr std::string_view kParameterStops = "&#,;}";

/// `runEnd` with `Stops` as a search for `NextMatch`: npos where the run reaches the end.
template <const std::string_view& Stops>
std::size_t findRunEnd(std::string_view text, std::size_t from) {
    const std::size_t end = runEnd(text, from, Stops);
    return end < text.size() ? end : npos;
}

// --- the walk --------------------------------------------------------------------------------

enum class ValueKind {
    word,        // one run of characters
    credentials, // "<scheme> <credentials>", as after "Authorization:" or for "Bearer <token>"
    words,       // the words up to a stop on the same line (passwords may hold blanks)
    line,        // the words on the line whatever stops them (a cookie header holds "a=b; c=d")
};

ValueKind valueKindOf(std::string_view name) {
    const std::string lower = detail::normalizedName(name);
    if (lower == "authorization" || lower == "proxyauthorization") {
        return ValueKind::credentials;
    }
    if (lower.ends_with("cookie") || lower.ends_with("cookies")) {
        return ValueKind::line;
    }
    if (lower.find("password") != npos || lower.find("passwd") != npos || lower.ends_with("pwd")) {
        return ValueKind::words;
    }
    return ValueKind::word;
}

/// A name run and whether it is a secret's name.
struct SecretRun {
    std::size_t start = 0;
    bool secret = false;
};

/// `isSecretName`, remembering the answer for the names a text repeats (a log names the same
/// few keys on every line). A name is kept by its bytes, at the end of a 32-byte key that is zero
/// before them (a name holds no zero byte), in one of two entries of a set chosen by a hash of
/// the key; a name that finds both taken replaces the one asked about less recently.
class SecretNameMemo {
public:
    bool isSecret(std::string_view name) {
        if (name.empty() || name.size() > kLongestKept) {
            return isSecretName(name);
        }
        std::array<char, kLongestKept> bytes{};
        std::memcpy(bytes.data() + kLongestKept - name.size(), name.data(), name.size());
        Key key;
        std::memcpy(key.data(), bytes.data(), sizeof key);
        return isSecret(key, name);
    }

    /// The name characters that end at `end` (`nameStartBefore`) and whether they are a secret's
    /// name. A separator asks this of the name before it: where those characters fit in the 16
    /// bytes before `end`, the bytes classified to find the name's start also tell its letters
    /// and are its key as they stand, and the name is not copied. Inlined where the trigger
    /// search asks it.
    [[gnu::always_inline]] SecretRun secretRunBefore(std::string_view text, std::size_t end) {
#if defined(__SSE2__)
        if (end > kNameBlock) {
            const __m128i bytes = sixteenBytesBefore(text, end);
            const NameChars chars = nameCharsIn(bytes);
            const unsigned stops = ~chars.inName & 0xFFFFU;
            const unsigned first = nameStartInBlock(stops);
            const std::size_t start = end - kNameBlock + first;
            // A run that fills the block, or follows a backslash (which may make its first letter an
            // escape's), is read by `nameStartBefore`.
            if (stops != 0 && text[start - 1] != '\\') {
                // Every secret's name has three letters or more: a time or count before a colon is none.
                if (bitsSetIn16(chars.letters >> first) < 3) {
                    return {start, false};
                }
                const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
                const __m128i run = _mm_and_si128(
                    bytes, _mm_cmpgt_epi8(places, _mm_set1_epi8(static_cast<char>(static_cast<int>(first) - 1))));
                const Key key = {0, 0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(run)),
                                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(run, run)))};
                return {start, isSecret(key, std::string_view(text.data() + start, end - start))};
            }
        }
#endif
        const std::size_t start = nameStartBefore(text, end);
        return {start, isSecret(std::string_view(text.data() + start, end - start))};
    }

private:
    static constexpr std::size_t kLongestKept = 32;
    static constexpr std::size_t kSets = 32;
    static constexpr std::size_t kWays = 2;

    using Key = std::array<std::uint64_t, kLongestKept / 8>;

    struct Entry {
        Key key; // written before it is read: `m_filled` tells which entries are
        bool secret = false;
    };

    /// Inlined into the look-ups above: a separator's name is looked up at nearly every line.
    [[gnu::always_inline]] bool isSecret(const Key& key, std::string_view name) {
        const std::size_t set = setOf(key);
        const std::array<Entry, kWays>& ways = m_entries[set];
        const std::uint64_t filled = m_filled >> (set * kWays);
        if ((filled & 1U) != 0 && sameKey(ways[0].key, key)) {
            return ways[0].secret;
        }
        if ((filled & 2U) != 0 && sameKey(ways[1].key, key)) {
            return ways[1].secret;
        }
        return remember(set, key, name);
    }

    /// Keeps the answer for a name not kept in its set. Out of line, so that the look-up, which
    /// a text asks at nearly every separator, keeps its few registers.
    [[gnu::noinline]] bool remember(std::size_t set, const Key& key, std::string_view name) {
        std::array<Entry, kWays>& ways = m_entries[set];
        // The name asked about before stays beside this one: the lines of a log name their keys
        // in turn, and two of them may share a set.
        ways[1] = ways[0];
        ways[0] = {key, isSecretName(name)};
        const std::uint64_t first = std::uint64_t{1} << (set * kWays);
        m_filled |= (m_filled & first) << 1U | first;
        return ways[0].secret;
    }

    static bool sameKey(const Key& a, const Key& b) {
        return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
    }

    static std::size_t setOf(const Key& key) {
        const std::uint64_t mixed = (key[0] ^ key[1] ^ key[2] ^ key[3]) * 0x9E3779B97F4A7C15U;
        return static_cast<std::size_t>(mixed >> (64 - std::bit_width(kSets - 1)));
    }

    std::array<std::array<Entry, kWays>, kSets> m_entries;
    std::uint64_t m_filled = 0; ///< bit `set * kWays + way`
};

/// The end of the name of a command-line option that starts at `nameStart` (after "--").
std::size_t optionNameEnd(std::string_view text, std::size_t nameStart) {
    std::size_t end = nameStart;
    while (end < text.size() && isNameChar(byte(text, end))) {
        ++end;
    }
    return end;
}

/// Whether the name before `end` is a secret's and follows `opening` ("/" of a path segment, "<"
/// of an element's start tag).
bool secretNameOpenedBy(std::string_view text, std::size_t end, char opening, SecretNameMemo& secretNames) {
    const std::size_t start = nameStartBefore(text, end);
    return start > 0 && text[start - 1] == opening && secretNames.isSecret(text.substr(start, end - start));
}

struct UrlPassword {
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// "scheme://user:password@host": the password of the URL user part after the "//" whose second
/// "/" is at `slash` (empty where there is none). Read on from the "//", so that its mask starts
/// after its trigger as every other rule's does.
UrlPassword urlPasswordAfter(std::string_view text, std::size_t slash) {
    constexpr std::string_view kUserPartEnds = "/?#@\"'`<>[]{}|\\";
    if (slash == 0 || text[slash - 1] != '/') {
        return {};
    }
    const std::size_t start = slash + 1;
    std::size_t atSign = start;
    while (atSign < text.size() && spaceAt(text, atSign) == 0 && kUserPartEnds.find(text[atSign]) == npos) {
        ++atSign;
    }
    if (atSign >= text.size() || text[atSign] != '@') {
        return {};
    }
    const std::size_t colon = text.substr(start, atSign - start).find(':');
    return colon == npos ? UrlPassword{} : UrlPassword{start + colon + 1, atSign};
}

/// Whether `at` starts a trigger of the rarer rules: "--" of a command-line option named like a
/// secret, after a blank, a quote or the start; a "/" that ends a path segment named like one
/// ("/tokens/"), or the second of "//" before a URL's user and password; ">" that ends the start
/// tag of an element named like one.
bool isRareTrigger(std::string_view text, std::size_t at, SecretNameMemo& secretNames) {
    // Each is reported only where its rule would find a secret's name, read as the rule reads it
    // (a screen that read less of a long name would pass a secret that the rule masks), so that
    // the walk, which costs more a step, passes the ordinary dashes, paths and tags here.
    switch (text[at]) {
    case '-': {
        if (at + 1 >= text.size() || text[at + 1] != '-' ||
            !(at == 0 || isBlank(text[at - 1]) || isQuote(text[at - 1]) || spaceBefore(text, at) != 0)) {
            return false;
        }
        const std::size_t nameStart = at + 2;
        return secretNames.isSecret(text.substr(nameStart, optionNameEnd(text, nameStart) - nameStart));
    }
    case '/': {
        const UrlPassword password = urlPasswordAfter(text, at);
        return password.end > password.begin || secretNameOpenedBy(text, at, '/', secretNames);
    }
    default:
        return secretNameOpenedBy(text, at, '<', secretNames);
    }
}

/// The secrets' names that stand before the separators of one text, for the trigger search,
/// which passes every separator that follows none (most of a log's), and for the rules that
/// read the name. Remembers the answer for the names a text repeats (`SecretNameMemo`).
class SeparatorNames {
public:
    explicit SeparatorNames(std::string_view text) : m_text(text) {}

    /// The secret's name before a separator (optional white space, then an optional quote,
    /// then the name; the name may stand inside a longer word), or an empty view. Inlined into
    /// the trigger search, which asks it at nearly every separator and passes most at once.
    [[gnu::always_inline]] std::string_view secretNameBefore(std::size_t separator) {
        const std::size_t end = nameEndBefore(separator);
        // A name of one or two characters ("14" of "09:14:03", most of a log's separators follow
        // one) has too few letters whatever it holds; three bytes tell, before any call.
        if (end < 3 || !kNameChars[byte(m_text, end - 1)] || !kNameChars[byte(m_text, end - 2)] ||
            !kNameChars[byte(m_text, end - 3)]) {
            return {};
        }
        const SecretRun run = m_secretNames.secretRunBefore(m_text, end);
        return run.secret ? unlessTokenParameter(run.start, end, separator) : std::string_view();
    }

    SecretNameMemo& secretNames() { return m_secretNames; }

private:
    /// The secret's name from `start` to `end` before `separator`, unless it is a URL's token
    /// parameter ("?token=", "&token="): that rule has had its say.
    std::string_view unlessTokenParameter(std::size_t start, std::size_t end, std::size_t separator) const {
        if (start > 0 && (m_text[start - 1] == '?' || m_text[start - 1] == '&')) {
            // Between the name and its separator stand only white space and quotes.
            const auto nameEnd = [this, end, separator](std::size_t) {
                std::size_t j = end;
                while (j < separator && m_text[j] != '&' && spaceAt(m_text, j) == 0) {
                    ++j;
                }
                return j;
            };
            if (tokenParameterNameEnd(m_text, start, nameEnd) == separator + 1) {
                return {};
            }
        }
        return {m_text.data() + start, end - start};
    }

    /// Where the name before a separator ends: before the white space and the quote between
    /// them, if any.
    std::size_t nameEndBefore(std::size_t separator) const {
        // Most separators follow their name directly (a name character, not the letter of an escape).
        if (separator >= 2 && kNameChars[byte(m_text, separator - 1)] && m_text[separator - 2] != '\\') {
            return separator;
        }
        std::size_t end = separator;
        while (const std::size_t length = spaceBefore(m_text, end)) {
            end -= length;
        }
        if (end > 0 && isQuote(m_text[end - 1])) {
            --end;
            // JSON quoted inside text escapes its quotes, once or more: \"name\": \"value\"
            while (end > 0 && m_text[end - 1] == '\\') {
                --end;
            }
        }
        return end;
    }

    std::string_view m_text;
    SecretNameMemo m_secretNames;
};

/// The rules that the walk's trigger search finds (every rule but the held secrets').
enum class Trigger : std::uint8_t {
    keyValue,   // ":" or "=" after a name
    parameter,  // "?" or "&" of a URL
    privateKey, // "-----BEGIN "
    bearer,     // "Bearer", in any case
    webToken,   // "eyJ"
    rare,       // `isRareTrigger`
};

struct TriggerAt {
    std::size_t at = npos;
    Trigger trigger = Trigger::keyValue;
};

/// The next trigger of every rule but the held secrets', and which rule's. Triggers stand a few
/// bytes apart in a log (most are separators), so the candidates among 64 bytes are found at
/// once and kept for the queries that follow; each is then tested by its rule's first look.
class TriggerSearch {
public:
    TriggerSearch(std::string_view text, SeparatorNames& names) : m_text(text), m_names(names) {}

    TriggerAt from(std::size_t position) {
        // A query between the last one and what it found has the same answer: without this, a
        // walk that steps one place at a time towards a distant match (or none) would search
        // the stretch before it again at every step.
        if (m_searched && position >= m_searchedFrom && (m_found.at == npos || position <= m_found.at)) {
            return m_found;
        }
        m_searched = true;
        m_searchedFrom = position;
        m_found = search(position);
        return m_found;
    }

    /// A web token that failed its rule at one place could start at none before `resume`: those
    /// places would meet the same segments and fail alike.
    void noWebTokenBefore(std::size_t resume) {
        m_webTokenResume = std::max(m_webTokenResume, resume);
        m_searched = false;
    }

private:
    TriggerAt search(std::size_t position) {
        while (position < m_text.size()) {
            if (position < m_blockStart || position >= m_blockEnd) {
                m_blockStart = position;
                m_blockEnd = std::min(position + 64, m_text.size());
                m_mask = detail::triggerCandidates(m_text, position);
            }
            for (std::uint64_t ahead = m_mask >> (position - m_blockStart); ahead != 0; ahead &= ahead - 1) {
                const std::size_t at = position + static_cast<std::size_t>(std::countr_zero(ahead));
                if (const std::optional<Trigger> trigger = triggerAt(at)) {
                    return {at, *trigger};
                }
            }
            position = m_blockEnd;
        }
        return {};
    }

    /// The rule triggered at `at`, a candidate of `triggerCandidates`, or none. At most one
    /// rule can start at a place, each with its own character, but for "-----BEGIN ", which
    /// is a private key's before an option's.
    std::optional<Trigger> triggerAt(std::size_t at) {
        switch (m_text[at]) {
        case ':':
        case '=':
            return m_names.secretNameBefore(at).empty() ? std::nullopt : std::optional(Trigger::keyValue);
        case '?':
        case '&':
            return Trigger::parameter;
        case '-':
            return m_text.substr(at).starts_with("-----BEGIN ") ? std::optional(Trigger::privateKey)
                                                                : rareTriggerAt(at);
        case '/':
        case '>':
            return rareTriggerAt(at);
        case 'b':
        case 'B':
            return startsWithFolded(m_text, at, "bearer") ? std::optional(Trigger::bearer) : std::nullopt;
        case 'e':
            return at >= m_webTokenResume && m_text.substr(at).starts_with("eyJ") ? std::optional(Trigger::webToken)
                                                                                  : std::nullopt;
        default:
            return std::nullopt;
        }
    }

    std::optional<Trigger> rareTriggerAt(std::size_t at) {
        return isRareTrigger(m_text, at, m_names.secretNames()) ? std::optional(Trigger::rare) : std::nullopt;
    }

    std::string_view m_text;
    SeparatorNames& m_names;
    std::size_t m_blockStart = 0;
    std::size_t m_blockEnd = 0;
    std::uint64_t m_mask = 0;
    std::size_t m_webTokenResume = 0;
    bool m_searched = false;
    std::size_t m_searchedFrom = 0;
    TriggerAt m_found;
};

class TextRedaction {
public:
    explicit TextRedaction(std::string_view text)
        : m_text(text), m_names(text), m_triggers(text, m_names), m_parameterNameEnd(text, findParameterNameEnd),
          m_ampersand(text, findChar<'&'>), m_doubleQuote(text, findUnescapedQuote<'"'>),
          m_apostrophe(text, findUnescapedQuote<'\''>), m_anyDoubleQuote(text, findChar<'"'>),
          m_anyApostrophe(text, findChar<'\''>), m_lineFeed(text, findChar<'\n'>),
          m_carriageReturn(text, findChar<'\r'>), m_privateKeyEnd(text, findPrivateKeyEnd), m_space(text, findSpace),
          m_valueRunEnd(text, findRunEnd<kValueStops>), m_tokenRunEnd(text, findRunEnd<kTokenStops>),
          m_parameterRunEnd(text, findRunEnd<kParameterStops>),
          m_lessThan(text, findChar<'<'>), m_otherQuoteCloses{NextMatch(text, findOtherQuoteClose<0>),
                                                              NextMatch(text, findOtherQuoteClose<1>),
                                                              NextMatch(text, findOtherQuoteClose<2>),
                                                              NextMatch(text, findOtherQuoteClose<3>),
                                                              NextMatch(text, findOtherQuoteClose<4>)},
          m_held(heldSecretsAhead(text)) {}

    /// Gives `take` the masks of the text, in order and apart.
    template <typename Take>
    void run(Take&& take) {
        std::size_t i = 0;
        Ahead held = m_held.from(i);
        while (i < m_text.size()) {
            const TriggerAt trigger = m_triggers.from(i);
            // The held secrets' search gives the same answer from every place up to what it found.
            if (i > held.at || (i == held.at && !held.match)) {
                held = m_held.from(i);
            }
            const std::size_t at = std::min(trigger.at, held.at);
            if (at == npos) {
                break;
            }
            m_masks.takeEndingBefore(at, take);
            if (at == held.at && held.match) {
                mask(at, at + held.size, kRedacted);
            }
            if (at == trigger.at) {
                triggeredAt(trigger);
            } else if (!held.match) {
                i = at; // where the held secrets' search stopped looking ahead: nothing starts here
                continue;
            }
            // Right behind `at`: the triggers inside what a rule masked get their turn, and one
            // whose match reaches further extends the mask.
            i = at + 1;
        }
        m_masks.takeAll(take);
    }

private:
    /// Applies the rule of `trigger`.
    void triggeredAt(TriggerAt trigger) {
        switch (trigger.trigger) {
        case Trigger::keyValue:
            keyValueAt(trigger.at);
            break;
        case Trigger::parameter:
            parameterAt(trigger.at);
            break;
        case Trigger::privateKey:
            privateKeyAt(trigger.at);
            break;
        case Trigger::bearer:
            bearerAt(trigger.at);
            break;
        case Trigger::webToken:
            webTokenAt(trigger.at);
            break;
        case Trigger::rare:
            rareTriggerAt(trigger.at);
            break;
        }
    }

    /// The end of the private-key block that begins at `at` ("-----BEGIN "), the end of the
    /// text for a block cut short (it still holds key material), or npos when no private key
    /// begins there.
    std::size_t privateKeyBlockEnd(std::size_t at) {
        const std::size_t beginEnd = privateKeyShapeEnd(m_text, at + 11);
        if (beginEnd == npos) {
            return npos;
        }
        const std::size_t end = m_privateKeyEnd.from(beginEnd);
        return end == npos ? m_text.size() : privateKeyShapeEnd(m_text, end + 9);
    }

    /// A token parameter's value ends at the next "&" or white space.
    std::size_t parameterValueEnd(std::size_t valueStart) {
        return nearest(m_ampersand.from(valueStart), m_space.from(valueStart), m_text.size());
    }

    void privateKeyAt(std::size_t at) {
        if (const std::size_t end = privateKeyBlockEnd(at); end != npos) {
            mask(at, end, "[REDACTED PRIVATE KEY]");
        }
    }

    /// The end of "Bearer <token>" at `at`, or npos. A "token" that is itself a secret's name
    /// and separator is no token: that name is examined in its turn.
    std::size_t bearerEnd(std::size_t at) {
        const std::size_t afterWord = at + 6;
        const std::size_t tokenStart = skipSpaces(m_text, afterWord);
        if (tokenStart == afterWord || secretNameWithSeparatorAt(tokenStart)) {
            return npos;
        }
        const std::size_t tokenEnd = runEndFrom(tokenStart, RunStops::token);
        return tokenEnd > tokenStart ? tokenEnd : npos;
    }

    void bearerAt(std::size_t at) {
        if (const std::size_t end = bearerEnd(at); end != npos) {
            mask(at, end, "Bearer [REDACTED]");
        }
    }

    void webTokenAt(std::size_t at) {
        // A token starts a word; an escape such as "\n" before it ends the word before.
        const bool escaped = at >= 2 && m_text[at - 2] == '\\';
        if (at > 0 && isWordChar(byte(m_text, at - 1)) && !escaped) {
            return;
        }
        const std::size_t first = tokenRunEnd(at + 3);
        std::size_t end = npos;
        if (first > at + 3 && first < m_text.size() && m_text[first] == '.') {
            const std::size_t second = tokenRunEnd(first + 1);
            if (second > first + 1 && second < m_text.size() && m_text[second] == '.') {
                std::size_t third = tokenRunEnd(second + 1);
                while (third > second + 1 && m_text[third - 1] == '-') {
                    --third; // the token must end on a word boundary
                }
                if (third > second + 1) {
                    end = third;
                }
            }
        }
        if (end == npos) {
            // A start inside the first segment would meet the same segments and fail alike.
            m_triggers.noWebTokenBefore(std::max(at + 1, first));
            return;
        }
        mask(at, end, "[REDACTED JWT]");
    }

    void rareTriggerAt(std::size_t at) {
        switch (m_text[at]) {
        case '-':
            optionAt(at);
            break;
        case '/':
            pathSegmentAt(at);
            urlPasswordAt(at);
            break;
        default:
            elementTextAt(at);
            break;
        }
    }

    /// "--password <value>": a command line's option named like a secret, its value the next
    /// argument ("--password=<value>" is a name and separator like any other).
    void optionAt(std::size_t at) {
        const std::size_t nameStart = at + 2;
        const std::size_t nameEnd = optionNameEnd(m_text, nameStart);
        if (!m_names.secretNames().isSecret(m_text.substr(nameStart, nameEnd - nameStart))) {
            return;
        }
        const std::size_t valueStart = skipBlanks(m_text, nameEnd);
        if (valueStart == nameEnd || valueStart >= m_text.size() || m_text.substr(valueStart).starts_with("--")) {
            return;
        }
        if (isQuote(m_text[valueStart])) {
            if (const std::size_t close = closingQuote(valueStart, m_text[valueStart]); close != npos) {
                maskQuoted(valueStart, close + 1);
                return;
            }
        }
        mask(valueStart, runEndFrom(valueStart, RunStops::none), kRedacted);
    }

    /// "/tokens/<token>/": the path segment after one named like a secret.
    void pathSegmentAt(std::size_t slash) {
        if (!secretNameOpenedBy(m_text, slash, '/', m_names.secretNames())) {
            return;
        }
        constexpr std::string_view kSegmentEnds = "/?#&\"'`,;}])<>\\";
        std::size_t end = slash + 1;
        while (end < m_text.size() && spaceAt(m_text, end) == 0 && kSegmentEnds.find(m_text[end]) == npos) {
            ++end;
        }
        if (end > slash + 1) {
            mask(slash + 1, end, kRedacted);
        }
    }

    /// "<password>value</password>": the text of an element named like a secret, up to the next tag.
    void elementTextAt(std::size_t close) {
        if (!secretNameOpenedBy(m_text, close, '<', m_names.secretNames())) {
            return;
        }
        if (const std::size_t end = m_lessThan.from(close + 1); end != npos && end > close + 1) {
            mask(close + 1, end, kRedacted);
        }
    }

    void urlPasswordAt(std::size_t slash) {
        if (const UrlPassword password = urlPasswordAfter(m_text, slash); password.end > password.begin) {
            mask(password.begin, password.end, kRedacted);
        }
    }

    /// `runEnd` from `i`, through the search the walk keeps for `stops`: the walk passes masked
    /// text too, and every value that its rules read there ends where the masked one does, so a
    /// run is read once however many values start inside it.
    std::size_t runEndFrom(std::size_t i, RunStops stops) {
        NextMatch& search = stops == RunStops::none    ? m_space
                            : stops == RunStops::value ? m_valueRunEnd
                            : stops == RunStops::token ? m_tokenRunEnd
                                                       : m_parameterRunEnd;
        return std::min(search.from(i), m_text.size());
    }

    std::size_t tokenRunEnd(std::size_t i) const {
        while (i < m_text.size() && (isWordChar(byte(m_text, i)) || m_text[i] == '-')) {
            ++i;
        }
        return i;
    }

    /// The value of the token parameter at `at` ("?" or "&").
    void parameterAt(std::size_t at) {
        const std::size_t valueStart = tokenParameterNameEnd(
            m_text, at + 1, [this](std::size_t nameStart) { return m_parameterNameEnd.from(nameStart); });
        if (valueStart == npos) {
            return;
        }
        if (const std::size_t valueEnd = parameterValueEnd(valueStart); valueEnd > valueStart) {
            mask(valueStart, valueEnd, kRedacted);
        }
    }

    /// The end of the run of backslashes that starts at `i` (`i` itself when there is none).
    std::size_t backslashesEnd(std::size_t i) const {
        while (i < m_text.size() && m_text[i] == '\\') {
            ++i;
        }
        return i;
    }

    /// Whether a secret's name and its separator start at `i`: an optional quote, the name,
    /// the closing quote, optional white space, then ":" or "=".
    bool secretNameWithSeparatorAt(std::size_t i) const {
        char quote = '\0';
        // JSON quoted inside text, once or more, escapes the name's quotes: \"name\", \\\"name\\\"
        i = backslashesEnd(i);
        if (i < m_text.size() && isQuote(m_text[i])) {
            quote = m_text[i++];
        }
        const std::size_t start = i;
        while (i < m_text.size() && isNameChar(byte(m_text, i))) {
            ++i;
        }
        const std::size_t end = i;
        if (end == start) {
            return false;
        }
        if (quote) {
            i = backslashesEnd(i);
        }
        if (quote && i < m_text.size() && m_text[i] == quote) {
            ++i;
        }
        i = skipSpaces(m_text, i);
        return i < m_text.size() && (m_text[i] == ':' || m_text[i] == '=') &&
               isSecretName(m_text.substr(start, end - start));
    }

    /// Whether a secret's name and its separator stand between `from` and `to`. A quote that
    /// opens an empty or unclosed value would otherwise pair with the one that opens the next
    /// secret's value ("pwd:'; api_key: 'S1'") and leave that secret in clear.
    bool holdsSecretSeparator(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if ((m_text[i] == ':' || m_text[i] == '=') && !m_names.secretNameBefore(i).empty()) {
                return true;
            }
        }
        return false;
    }

    /// The closing quote that no backslash escapes, or npos: on the same line, or on a later
    /// one within `kQuotedValueSpan` when nothing is glued to it (a quote that opens the next
    /// quoted text has its words glued on).
    std::size_t closingQuote(std::size_t open, char quote) {
        const std::size_t close = (quote == '"' ? m_doubleQuote : m_apostrophe).from(open + 1);
        if (close < lineEnd(open + 1)) {
            return close;
        }
        const bool spansLines = close != npos && close - open <= kQuotedValueSpan &&
                                (close + 1 == m_text.size() || !beginsGlue(close + 1));
        return spansLines ? close : npos;
    }

    /// The closing quote of a value quoted inside quoted text (JSON in a log line's string,
    /// `\"a, b\"`, or JSON in JSON in it, `\\\"a\\\"`), whose quote at `open` follows
    /// `escapes` backslashes: the next quote on the line that follows as many backslashes at
    /// that depth. One more level of quoting doubles them and adds one, so a quote of the value
    /// itself (`\\\"` inside `\"...\"`) follows a count that differs from `escapes` modulo
    /// twice `escapes` plus two. Npos when there is none.
    std::size_t escapedClosingQuote(std::size_t open, char quote, std::size_t escapes) {
        const std::size_t lineStop = lineEnd(open + 1);
        NextMatch& quotes = quote == '"' ? m_anyDoubleQuote : m_anyApostrophe;
        for (std::size_t close = quotes.from(open + 1); close < lineStop; close = quotes.from(close + 1)) {
            std::size_t backslashes = 0;
            while (backslashes < close - open && m_text[close - backslashes - 1] == '\\') {
                ++backslashes;
            }
            if (backslashes < escapes) {
                return npos; // a quote of the text around: the value ended unclosed
            }
            if (backslashes % (2 * escapes + 2) == escapes) {
                return close;
            }
        }
        return npos;
    }

    /// The closing text of a backtick or typographic quote (`kOtherQuotes[k]`) that opens at
    /// `open`, within `kQuotedValueSpan`, or npos.
    std::size_t otherClosingQuote(std::size_t open, std::size_t k) {
        const std::size_t contentStart = open + kOtherQuotes[k].open.size();
        const std::size_t close = m_otherQuoteCloses[k].from(contentStart);
        return close != npos && close - open <= kQuotedValueSpan ? close : npos;
    }

    /// Which of `kOtherQuotes` opens at `i`, or npos.
    std::size_t otherQuoteAt(std::size_t i) const {
        for (std::size_t k = 0; k < std::size(kOtherQuotes); ++k) {
            if (m_text.substr(i).starts_with(kOtherQuotes[k].open)) {
                return k;
            }
        }
        return npos;
    }

    std::size_t lineEnd(std::size_t from) {
        return nearest(m_lineFeed.from(from), m_carriageReturn.from(from), m_text.size());
    }

    /// The end of the next word on the same line after `end` when it belongs to the value: not
    /// one of `stops`, holding no secret's name with its separator (`data={"token":"a`); npos
    /// otherwise.
    std::size_t nextWordEnd(std::size_t end, RunStops stops = RunStops::value) {
        const std::size_t start = skipBlanks(m_text, end);
        if (start == end || start >= m_text.size() || secretNameWithSeparatorAt(start)) {
            return npos;
        }
        const std::size_t wordEnd = runEndFrom(start, stops);
        return wordEnd > start && !holdsSecretSeparator(start, wordEnd) ? wordEnd : npos;
    }

    /// The end of the words that follow `end` on its line, up to a stop or a secret's name.
    std::size_t wordsEnd(std::size_t end, RunStops stops) {
        for (std::size_t wordEnd = nextWordEnd(end, stops); wordEnd != npos; wordEnd = nextWordEnd(end, stops)) {
            end = wordEnd;
        }
        return end;
    }

    void mask(std::size_t begin, std::size_t end, std::string_view with) { m_masks.add({begin, end, with, {}}); }

    /// Masks a value that stands between quotes from its opening quote at `begin`: the quotes stay
    /// around the replacement.
    void maskQuoted(std::size_t begin, std::size_t end) {
        m_masks.add({begin, end, kRedacted, m_text[begin] == '"' ? kDoubleQuote : kApostrophe});
    }

    /// Whether a character at `i` may be glued to a closing quote as the rest of the value: a
    /// letter, a digit or a character beyond ASCII, not white space.
    bool beginsGlue(std::size_t i) const {
        const unsigned char c = byte(m_text, i);
        return (isAsciiLetter(c) || (c >= '0' && c <= '9') || c >= 0x80) && spaceAt(m_text, i) == 0;
    }

    /// The end of a quoted value whose closing quote `quote` is at `close`. A word glued to that
    /// quote is most likely the rest of a value that held the quote unescaped ('O'Brien'): it
    /// goes with the value, quotes of the value's kind included. It ends at any other
    /// character, so a separator glued on (`"S"|vin=...`, `"S")`) and what follows stay; a word
    /// that a ":" or "=" ends is the next name and stays too.
    std::size_t quotedValueEnd(std::size_t close, char quote) {
        std::size_t i = close + 1;
        if (i >= m_text.size() || !beginsGlue(i)) {
            return close + 1;
        }
        while (i < m_text.size() && (beginsGlue(i) || m_text[i] == '_' || m_text[i] == '-' || m_text[i] == quote)) {
            ++i;
        }
        return i < m_text.size() && (m_text[i] == ':' || m_text[i] == '=') ? close + 1 : i;
    }

    void keyValueAt(std::size_t separator) {
        const std::string_view name = m_names.secretNameBefore(separator);
        if (name.empty()) {
            return;
        }
        const std::size_t valueStart = skipSpaces(m_text, separator + 1);
        if (valueStart >= m_text.size() || secretNameWithSeparatorAt(valueStart)) {
            return;
        }
        const char quote = m_text[valueStart];
        const std::size_t escapedQuote = backslashesEnd(valueStart);
        if (escapedQuote > valueStart && escapedQuote < m_text.size() && isQuote(m_text[escapedQuote])) {
            const char inner = m_text[escapedQuote];
            if (const std::size_t close = escapedClosingQuote(escapedQuote, inner, escapedQuote - valueStart);
                close != npos && !holdsSecretSeparator(escapedQuote + 1, close)) {
                mask(valueStart, quotedValueEnd(close, inner), kRedacted);
                return;
            }
        }
        if (isQuote(quote)) {
            if (const std::size_t close = closingQuote(valueStart, quote);
                close != npos && !holdsSecretSeparator(valueStart + 1, close)) {
                maskQuoted(valueStart, quotedValueEnd(close, quote));
                return;
            }
        }
        if (const std::size_t k = otherQuoteAt(valueStart); k != npos) {
            const std::size_t contentStart = valueStart + kOtherQuotes[k].open.size();
            if (const std::size_t close = otherClosingQuote(valueStart, k);
                close != npos && !holdsSecretSeparator(contentStart, close)) {
                if (close > contentStart) {
                    mask(contentStart, close, kRedacted);
                }
                return;
            }
        }
        // A query parameter's value ends at the next parameter: "?refresh_token=S&vin=...".
        const auto nameStart = static_cast<std::size_t>(name.data() - m_text.data());
        if (nameStart > 0 && isParameterStart(m_text[nameStart - 1]) && !isQuote(quote)) {
            const std::size_t end = runEndFrom(valueStart, RunStops::parameter);
            if (end > valueStart) {
                mask(valueStart, end, kRedacted);
            }
            return;
        }
        if (m_text.substr(valueStart).starts_with("-----BEGIN ")) {
            mask(valueStart, anyPemBlockEnd(m_text, valueStart), kRedacted);
            return;
        }
        const std::size_t valueEnd = runEndFrom(valueStart, RunStops::value);
        if (valueEnd == valueStart) {
            return;
        }
        ValueKind kind = valueKindOf(name);
        if (kind == ValueKind::word && valueEnd - valueStart == 6 && startsWithFolded(m_text, valueStart, "bearer")) {
            kind = ValueKind::credentials;
        }
        if (kind == ValueKind::word && isQuote(quote)) {
            // A quote that nothing closes on the line opens a value of unknown length: the words
            // after it may belong to it ("C:\Program Files\" ends in a backslash, not a quote).
            kind = ValueKind::words;
        }
        switch (kind) {
        case ValueKind::credentials: {
            const std::size_t credentialsEnd = nextWordEnd(valueEnd);
            if (credentialsEnd == npos) {
                break;
            }
            mask(valueStart, valueEnd, kRedacted);
            mask(skipBlanks(m_text, valueEnd), credentialsEnd, kRedacted);
            return;
        }
        case ValueKind::words:
        case ValueKind::line: {
            const std::size_t end = kind == ValueKind::words
                                        ? wordsEnd(valueEnd, RunStops::value)
                                        : wordsEnd(runEndFrom(valueStart, RunStops::none), RunStops::none);
            mask(valueStart, end, kRedacted);
            return;
        }
        case ValueKind::word:
            break;
        }
        mask(valueStart, valueEnd, kRedacted);
    }

    std::string_view m_text;
    PendingMasks m_masks;
    SeparatorNames m_names;
    TriggerSearch m_triggers;
    NextMatch m_parameterNameEnd;
    NextMatch m_ampersand;
    NextMatch m_doubleQuote;
    NextMatch m_apostrophe;
    NextMatch m_anyDoubleQuote; ///< escaped or not
    NextMatch m_anyApostrophe;
    NextMatch m_lineFeed;
    NextMatch m_carriageReturn;
    NextMatch m_privateKeyEnd;
    NextMatch m_space;
    NextMatch m_valueRunEnd;
    NextMatch m_tokenRunEnd;
    NextMatch m_parameterRunEnd;
    NextMatch m_lessThan;
    std::array<NextMatch, std::size(kOtherQuotes)> m_otherQuoteCloses;
    NextAhead<HeldSecretsAhead> m_held;
};

} // namespace

namespace detail {

void maskText(std::string_view text, const std::function<void(const RedactionMask&)>& take) {
    TextRedaction(text).run(take);
}

bool redactTextInto(std::string_view text, std::string& output, std::vector<MaskedStretch>* stretches) {
    MaskedWriter writer(text, output, stretches);
    const auto write = [&writer](const RedactionMask& mask) { writer.write(mask); };
    if (isJsonDocument(text)) {
        maskJsonDocument(text, write);
    } else {
        TextRedaction(text).run(write);
    }
    return writer.finish();
}

} // namespace detail

std::string redactDiagnosticText(std::string_view text) {
    std::string redacted;
    return detail::redactTextInto(text, redacted) ? std::move(redacted) : std::string(text);
}

void redactDiagnosticText(std::string_view text, std::string& output) {
    if (!detail::redactTextInto(text, output)) {
        output.assign(text);
    }
}

void redactDiagnosticTextInPlace(std::string& text) {
    std::string redacted;
    if (detail::redactTextInto(text, redacted)) {
        text = std::move(redacted);
    }
}

std::string replaceEmailAddresses(std::string_view text, std::string_view replacement) {
    const auto isLocal = [](unsigned char c) { return isWordChar(c) || c == '.' || c == '%' || c == '+' || c == '-'; };
    const auto isDomain = [](unsigned char c) {
        return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
    };
    std::string output;
    MaskedWriter rewrite(text, output);
    std::size_t consumed = 0;
    for (std::size_t at = text.find('@'); at != npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > consumed && isLocal(byte(text, start - 1))) {
            --start;
        }
        std::size_t domainEnd = at + 1;
        while (domainEnd < text.size() && isDomain(byte(text, domainEnd))) {
            ++domainEnd;
        }
        if (start == at) {
            continue;
        }
        // The longest domain that ends in a dot and two or more letters.
        std::size_t end = npos;
        for (std::size_t dot = domainEnd; dot-- > at + 2;) {
            if (text[dot] != '.') {
                continue;
            }
            std::size_t letters = dot + 1;
            while (letters < domainEnd && isAsciiLetter(byte(text, letters))) {
                ++letters;
            }
            if (letters - dot - 1 >= 2) {
                end = letters;
                break;
            }
        }
        if (end == npos) {
            continue;
        }
        rewrite.write({start, end, replacement, {}});
        consumed = end;
        at = end - 1;
    }
    return rewrite.finish() ? output : std::string(text);
}

} // namespace kelvara
