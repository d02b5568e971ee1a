#include "journal/diagnostic_redaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <optional>
#include <string.h>

// Every rule below is a hand-written scanner rather than a regular expression: the text can be a
// whole combined log of many megabytes, and each scanner visits every byte a bounded number of
// times, so redaction stays linear in the size of the text whatever the input looks like.

namespace kelvara {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kRedacted = "[REDACTED]";

unsigned char byte(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

char folded(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// Byte length of the white-space character that starts at `i` (ASCII white space and the
/// Unicode spaces, as regular expressions know them), 0 when there is none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    const unsigned char c = byte(text, i);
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
    case 0xE1: space = c1 == 0x9A && c2 == 0x80; break;
    case 0xE2:
        space = (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) ||
                (c1 == 0x81 && c2 == 0x9F);
        break;
    case 0xE3: space = c1 == 0x80 && c2 == 0x80; break;
    case 0xEF: space = c1 == 0xBB && c2 == 0xBF; break;
    default: break;
    }
    return space ? 3 : 0;
}

/// Byte length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
    if (end == 0) {
        return 0;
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

/// The next position of one byte at or after a position, for queries that only move forward:
/// each byte of the text is searched at most once.
class NextByte {
public:
    NextByte(std::string_view text, char c) : m_text(text), m_char(c) {}
    std::size_t from(std::size_t position) {
        const bool known = m_searched && position >= m_searchedFrom && (m_found == npos || position <= m_found);
        if (!known) {
            m_searched = true;
            m_searchedFrom = position;
            const void* hit = position < m_text.size()
                                  ? std::memchr(m_text.data() + position, m_char, m_text.size() - position)
                                  : nullptr;
            m_found = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - m_text.data()) : npos;
        }
        return m_found;
    }

private:
    std::string_view m_text;
    char m_char;
    bool m_searched = false;
    std::size_t m_searchedFrom = 0;
    std::size_t m_found = npos;
};

/// Case-insensitive search for a lower-case ASCII word (Horspool: most bytes let it skip ahead).
class FoldedSearch {
public:
    explicit FoldedSearch(std::string_view lowerWord) : m_word(lowerWord) {
        m_skip.fill(m_word.size());
        for (std::size_t k = 0; k + 1 < m_word.size(); ++k) {
            const auto c = static_cast<unsigned char>(m_word[k]);
            m_skip[c] = m_word.size() - 1 - k;
            if (c >= 'a' && c <= 'z') {
                m_skip[c - 'a' + 'A'] = m_word.size() - 1 - k;
            }
        }
    }
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t m = m_word.size();
        const char last = m_word[m - 1];
        for (std::size_t i = from; i + m <= text.size();) {
            const char c = text[i + m - 1];
            if (folded(c) == last && startsWithFolded(text, i, m_word.substr(0, m - 1))) {
                return i;
            }
            i += m_skip[static_cast<unsigned char>(c)];
        }
        return npos;
    }

private:
    std::string_view m_word;
    std::array<std::size_t, 256> m_skip{};
};

/// Builds the result of one rule into `output`: the untouched stretches of the input and the
/// replacements. A rule that matches nothing writes nothing, and `output` keeps its capacity
/// from one rule to the next, so large texts are not allocated again for every rule.
class Rewrite {
public:
    Rewrite(std::string_view input, std::string& output) : m_input(input), m_output(output) {}
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        if (!m_changed) {
            m_changed = true;
            m_output.clear();
            m_output.reserve(m_input.size() + 64);
        }
        m_output.append(m_input.substr(m_copied, from - m_copied));
        m_output.append(with);
        m_copied = to;
    }
    bool finish() {
        if (m_changed) {
            m_output.append(m_input.substr(m_copied));
        }
        return m_changed;
    }

private:
    std::string_view m_input;
    std::string& m_output;
    std::size_t m_copied = 0;
    bool m_changed = false;
};

// --- a. private key blocks -------------------------------------------------------------------

/// After "-----BEGIN " or "-----END ": an optional upper-case word and a blank, then
/// "PRIVATE KEY-----". The end of that shape, or npos.
std::size_t pemShapeEnd(std::string_view text, std::size_t i) {
    constexpr std::string_view kTail = "PRIVATE KEY-----";
    if (text.substr(i).starts_with(kTail)) {
        return i + kTail.size();
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= 'A' && text[j] <= 'Z') {
        ++j;
    }
    if (j > i && j < text.size() && text[j] == ' ' && text.substr(j + 1).starts_with(kTail)) {
        return j + 1 + kTail.size();
    }
    return npos;
}

bool redactPrivateKeys(std::string_view text, std::string& output) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    Rewrite rewrite(text, output);
    std::size_t i = 0;
    while ((i = findBytes(text, i, kBegin)) != npos) {
        const std::size_t beginEnd = pemShapeEnd(text, i + kBegin.size());
        if (beginEnd == npos) {
            ++i;
            continue;
        }
        std::size_t blockEnd = npos;
        for (std::size_t e = beginEnd; (e = findBytes(text, e, kEnd)) != npos; ++e) {
            blockEnd = pemShapeEnd(text, e + kEnd.size());
            if (blockEnd != npos) {
                break;
            }
        }
        if (blockEnd == npos) {
            // A block cut short (a truncated text) still holds key material: mask to the end.
            rewrite.replace(i, text.size(), "[REDACTED PRIVATE KEY]");
            break;
        }
        rewrite.replace(i, blockEnd, "[REDACTED PRIVATE KEY]");
        i = blockEnd;
    }
    return rewrite.finish();
}

// --- b. bearer tokens ------------------------------------------------------------------------

bool redactBearerTokens(std::string_view text, std::string& output) {
    static const FoldedSearch kBearer("bearer");
    Rewrite rewrite(text, output);
    std::size_t i = 0;
    while ((i = kBearer.find(text, i)) != npos) {
        const std::size_t afterWord = i + 6;
        const std::size_t tokenStart = skipSpaces(text, afterWord);
        const std::size_t tokenEnd = tokenStart > afterWord ? runEnd(text, tokenStart, ",\"'}") : tokenStart;
        if (tokenEnd == tokenStart) {
            ++i;
            continue;
        }
        rewrite.replace(i, tokenEnd, "Bearer [REDACTED]");
        i = tokenEnd;
    }
    return rewrite.finish();
}

// --- c. JSON web tokens ----------------------------------------------------------------------

bool isTokenChar(unsigned char c) {
    return isWordChar(c) || c == '-';
}

std::size_t tokenRunEnd(std::string_view text, std::size_t i) {
    while (i < text.size() && isTokenChar(byte(text, i))) {
        ++i;
    }
    return i;
}

bool redactWebTokens(std::string_view text, std::string& output) {
    Rewrite rewrite(text, output);
    std::size_t i = 0;
    while ((i = findBytes(text, i, "eyJ")) != npos) {
        if (i > 0 && isWordChar(byte(text, i - 1))) {
            ++i;
            continue;
        }
        const std::size_t first = tokenRunEnd(text, i + 3);
        std::size_t end = npos;
        if (first > i + 3 && first < text.size() && text[first] == '.') {
            const std::size_t second = tokenRunEnd(text, first + 1);
            if (second > first + 1 && second < text.size() && text[second] == '.') {
                std::size_t third = tokenRunEnd(text, second + 1);
                while (third > second + 1 && text[third - 1] == '-') {
                    --third; // the token must end on a word boundary
                }
                if (third > second + 1) {
                    end = third;
                }
            }
        }
        if (end == npos) {
            // A start inside the first segment would meet the same segments and fail alike.
            i = std::max(i + 1, first);
            continue;
        }
        rewrite.replace(i, end, "[REDACTED JWT]");
        i = end;
    }
    return rewrite.finish();
}

// --- d. URL token parameters -----------------------------------------------------------------

/// The end of "<name>=" for a token parameter whose name starts at `i`, or npos; `resumeAt`
/// tells where the next start can be looked for when there is none.
std::size_t tokenParameterNameEnd(std::string_view text, std::size_t i, std::size_t& resumeAt) {
    if (startsWithFolded(text, i, "x-amz-")) {
        std::size_t j = i + 6;
        while (j < text.size() && text[j] != '=' && text[j] != '&' && spaceAt(text, j) == 0) {
            ++j;
        }
        if (j > i + 6 && j < text.size() && text[j] == '=') {
            return j + 1;
        }
        resumeAt = j;
        return npos;
    }
    for (const std::string_view name : {"token=", "access_token=", "id_token="}) {
        if (startsWithFolded(text, i, name)) {
            return i + name.size();
        }
    }
    return npos;
}

bool redactUrlTokens(std::string_view text, std::string& output) {
    Rewrite rewrite(text, output);
    NextByte question(text, '?');
    NextByte ampersand(text, '&');
    std::size_t i = 0;
    while (true) {
        const std::size_t q = question.from(i);
        const std::size_t a = ampersand.from(i);
        const std::size_t p = std::min(q, a);
        if (p == npos) {
            break;
        }
        std::size_t resumeAt = p + 1;
        const std::size_t valueStart = tokenParameterNameEnd(text, p + 1, resumeAt);
        std::size_t valueEnd = valueStart;
        while (valueEnd != npos && valueEnd < text.size() && text[valueEnd] != '&' && spaceAt(text, valueEnd) == 0) {
            ++valueEnd;
        }
        if (valueStart == npos || valueEnd == valueStart) {
            i = std::max(resumeAt, p + 1);
            continue;
        }
        rewrite.replace(valueStart, valueEnd, kRedacted);
        i = valueEnd;
    }
    return rewrite.finish();
}

// --- e. key-value secrets --------------------------------------------------------------------

/// Whether a secret's name ends just before `end` (the name may stand inside a longer word).
/// Each name is its parts in order, each separated by an optional "_" or "-".
struct SecretName {
    std::array<std::string_view, 3> parts;
};

constexpr SecretName kSecretNames[] = {
    {{"password"}}, // also new_password and private_key_password
    {{"private", "key"}},
    {{"secret", "access", "key"}},
    {{"access", "key", "id"}},
    {{"session", "token"}},
    {{"refresh", "token"}},
    {{"id", "token"}},
    {{"access", "token"}},
    {{"auth", "token"}},
    {{"lease", "token"}},
    {{"token"}}, // a bare token; in a URL query rule d has already masked it
    {{"secret"}}, // client_secret and every other *secret
    {{"authorization"}},
    {{"x", "auth", "key"}},
    {{"api", "key"}},
    {{"lease"}},
};

/// Start of the name that ends before `end`, or npos.
std::size_t nameStartBefore(std::string_view text, std::size_t end, const SecretName& name) {
    std::size_t pos = end;
    std::size_t count = 0;
    while (count < name.parts.size() && !name.parts[count].empty()) {
        ++count;
    }
    for (std::size_t k = count; k-- > 0;) {
        const std::string_view part = name.parts[k];
        if (pos < part.size() || !startsWithFolded(text, pos - part.size(), part)) {
            return npos;
        }
        pos -= part.size();
        if (k > 0 && pos > 0 && (text[pos - 1] == '_' || text[pos - 1] == '-')) {
            --pos;
        }
    }
    return pos;
}

bool isReleaseWord(std::string_view text, std::size_t leaseStart) {
    return leaseStart >= 2 && startsWithFolded(text, leaseStart - 2, "re");
}

struct NameMatch {
    std::size_t start = npos;
    bool authorization = false;
};

NameMatch secretNameBefore(std::string_view text, std::size_t end) {
    if (end == 0) {
        return {};
    }
    const char last = folded(text[end - 1]);
    if (last != 'd' && last != 'y' && last != 'n' && last != 't' && last != 'e') {
        return {};
    }
    for (const SecretName& name : kSecretNames) {
        const std::size_t start = nameStartBefore(text, end, name);
        if (start == npos) {
            continue;
        }
        if (name.parts[0] == "lease" && name.parts[1].empty() && isReleaseWord(text, start)) {
            continue;
        }
        if (name.parts[0] == "token" && start > 0 && (text[start - 1] == '?' || text[start - 1] == '&')) {
            continue;
        }
        return {start, name.parts[0] == "authorization"};
    }
    return {};
}

class KeyValueRedaction {
public:
    explicit KeyValueRedaction(std::string_view text)
        : m_text(text), m_doubleQuote(text, '"'), m_apostrophe(text, '\''), m_lineFeed(text, '\n'),
          m_carriageReturn(text, '\r') {}

    bool run(std::string& output) {
        Rewrite rewrite(m_text, output);
        NextByte colon(m_text, ':');
        NextByte equals(m_text, '=');
        std::size_t i = 0;
        while (true) {
            const std::size_t separator = std::min(colon.from(i), equals.from(i));
            if (separator == npos) {
                break;
            }
            i = separator + 1;
            const NameMatch name = nameBefore(separator);
            if (name.start == npos) {
                continue;
            }
            const std::size_t valueStart = skipSpaces(m_text, separator + 1);
            if (valueStart >= m_text.size()) {
                continue;
            }
            const char quote = m_text[valueStart];
            if (quote == '"' || quote == '\'') {
                const std::size_t close = closingQuote(valueStart, quote);
                if (close != npos) {
                    const char quoted[] = {quote, '\0'};
                    rewrite.replace(valueStart, close + 1, std::string(quoted) + std::string(kRedacted) + quoted);
                    i = close + 1;
                    continue;
                }
            }
            std::size_t valueEnd = runEnd(m_text, valueStart, ",;}");
            if (valueEnd == valueStart) {
                continue;
            }
            if (name.authorization) {
                // "Authorization: <scheme> <credentials>": the credentials are the secret.
                std::size_t next = valueEnd;
                while (next < m_text.size() && (m_text[next] == ' ' || m_text[next] == '\t')) {
                    ++next;
                }
                const std::size_t credentialsEnd = next > valueEnd ? runEnd(m_text, next, ",;}") : next;
                if (credentialsEnd > next) {
                    rewrite.replace(valueStart, valueEnd, kRedacted);
                    rewrite.replace(next, credentialsEnd, kRedacted);
                    i = credentialsEnd;
                    continue;
                }
            }
            rewrite.replace(valueStart, valueEnd, kRedacted);
            i = valueEnd;
        }
        return rewrite.finish();
    }

private:
    /// The name before a separator: optional white space, then an optional quote, then the name.
    NameMatch nameBefore(std::size_t separator) const {
        std::size_t end = separator;
        while (const std::size_t length = spaceBefore(m_text, end)) {
            end -= length;
        }
        if (end > 0 && (m_text[end - 1] == '"' || m_text[end - 1] == '\'')) {
            --end;
        }
        return secretNameBefore(m_text, end);
    }

    /// The closing quote on the same line, or npos.
    std::size_t closingQuote(std::size_t open, char quote) {
        const std::size_t close = (quote == '"' ? m_doubleQuote : m_apostrophe).from(open + 1);
        const std::size_t lineBreak = std::min(m_lineFeed.from(open + 1), m_carriageReturn.from(open + 1));
        return close < lineBreak ? close : npos;
    }

    std::string_view m_text;
    NextByte m_doubleQuote;
    NextByte m_apostrophe;
    NextByte m_lineFeed;
    NextByte m_carriageReturn;
};

bool redactKeyValueSecrets(std::string_view text, std::string& output) {
    return KeyValueRedaction(text).run(output);
}

// --- JSON documents and values ---------------------------------------------------------------

/// Nesting deeper than this is not read as a document: its text rules still apply, and nothing
/// recurses without bound on hostile input.
constexpr int kMaxJsonDepth = 256;

bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::optional<std::string> redactJsonDocument(std::string_view text) {
    const std::size_t start = skipSpaces(text, 0);
    if (start >= text.size() || (text[start] != '{' && text[start] != '[')) {
        return std::nullopt;
    }
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !(document.is_object() || document.is_array())) {
        return std::nullopt;
    }
    return diagnosticJson(document);
}

/// Keys whose value is a secret, compared with everything but letters and digits removed and
/// lower-cased ("X-Auth-Key" is "xauthkey").
constexpr std::string_view kSecretKeys[] = {
    "authorization", "proxyauthorization", "password",     "newpassword",  "privatekey",
    "privatekeypassword", "keypassword", "accesskeyid",   "secretaccesskey", "secretkey",
    "sessiontoken",  "idtoken",           "accesstoken",  "refreshtoken", "clientsecret",
    "authtoken",     "apikey",            "xauthkey",
    // The battery controller's credentials: the certificate and proof from the company service.
    "certificate",   "certificateder",    "proof",        "signature",
};

/// The letters and digits of `key`, lower-cased, written to `output` (room for key.size()).
std::size_t normalizeKey(std::string_view key, char* output) {
    std::size_t size = 0;
    for (const char c : key) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            output[size++] = c;
        } else if (c >= 'A' && c <= 'Z') {
            output[size++] = folded(c);
        }
    }
    return size;
}

bool mentionsLease(std::string_view key) {
    for (std::size_t at = key.find("lease"); at != npos; at = key.find("lease", at + 1)) {
        if (!(at >= 2 && key.substr(at - 2, 2) == "re")) {
            return true;
        }
    }
    return false;
}

bool isSecretKey(std::string_view key) {
    // Keys are short: most are normalised on the stack.
    std::array<char, 64> stack{};
    std::string heap;
    char* buffer = stack.data();
    if (key.size() > stack.size()) {
        heap.resize(key.size());
        buffer = heap.data();
    }
    const std::string_view normalized(buffer, normalizeKey(key, buffer));
    for (const std::string_view secret : kSecretKeys) {
        if (normalized == secret) {
            return true;
        }
    }
    // Names the fixed list does not know, such as "lease_token" or "client_password_hint".
    return normalized.find("token") != npos || normalized.find("secret") != npos ||
           normalized.find("password") != npos || mentionsLease(normalized);
}

/// Writes the redacted text of `text` into `output` and returns true, or returns false when the
/// text stays as it is (then `output` holds nothing of use).
bool redactTextInto(std::string_view text, std::string& output) {
    if (auto document = redactJsonDocument(text)) {
        output = std::move(*document);
        return true;
    }
    using Rule = bool (*)(std::string_view, std::string&);
    constexpr Rule kRules[] = {redactPrivateKeys, redactBearerTokens, redactWebTokens, redactUrlTokens,
                               redactKeyValueSecrets};
    // Each rule reads the result of the one before; two buffers take turns holding them.
    std::string buffers[2];
    std::size_t next = 0;
    std::string_view current = text;
    bool changed = false;
    for (const Rule rule : kRules) {
        if (rule(current, buffers[next])) {
            current = buffers[next];
            next ^= 1;
            changed = true;
        }
    }
    if (changed) {
        output = std::move(buffers[next ^ 1]);
    }
    return changed;
}

/// Writes the compact text of the redacted form of a value straight into a string, without
/// building the redacted copy first: the same bytes as dumping `redactDiagnosticValue(value)`
/// with invalid UTF-8 replaced, since structure is written as the library's compact form writes
/// it and every leaf goes through the library's own serializer.
class RedactingWriter {
public:
    explicit RedactingWriter(std::string& output)
        : m_output(output),
          m_serializer(nlohmann::detail::output_adapter<char, std::string>(output), ' ',
                       Json::error_handler_t::replace) {}

    void write(const Json& value) {
        if (value.is_object()) {
            if (value.empty()) {
                m_output += "{}";
                return;
            }
            char separator = '{';
            for (auto it = value.begin(); it != value.end(); ++it) {
                m_output += separator;
                separator = ',';
                writeKey(it.key());
                if (isSecretKey(it.key())) {
                    writeString(kRedacted);
                } else {
                    write(it.value());
                }
            }
            m_output += '}';
        } else if (value.is_array()) {
            if (value.empty()) {
                m_output += "[]";
                return;
            }
            char separator = '[';
            for (const Json& element : value) {
                m_output += separator;
                separator = ',';
                write(element);
            }
            m_output += ']';
        } else if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            std::string redacted;
            writeString(redactTextInto(text, redacted) ? std::string_view(redacted) : std::string_view(text));
        } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
            m_output += "null";
        } else {
            m_serializer.dump(value, false, false, 0);
        }
    }

    void writeKey(std::string_view key) {
        writeString(key);
        m_output += ':';
    }

private:
    /// A quoted string. Printable ASCII other than quote and backslash is written as it stands,
    /// exactly as the library writes it; anything else goes through the library's escaping.
    void writeString(std::string_view text) {
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b <= 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            m_output += '"';
            m_output += text;
            m_output += '"';
        } else {
            m_serializer.dump(Json(std::string(text)), false, false, 0);
        }
    }

    std::string& m_output;
    nlohmann::detail::serializer<Json> m_serializer;
};

} // namespace

Json redactDiagnosticValue(const Json& value) {
    if (value.is_object()) {
        Json result = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            result[it.key()] = isSecretKey(it.key()) ? Json(kRedacted) : redactDiagnosticValue(it.value());
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json& element : value) {
            result.push_back(redactDiagnosticValue(element));
        }
        return result;
    }
    if (value.is_string()) {
        return redactDiagnosticText(value.get_ref<const std::string&>());
    }
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return nullptr;
    }
    return value;
}

std::string diagnosticJson(const Json& value) {
    std::string text;
    RedactingWriter(text).write(value);
    return text;
}

namespace {

/// Equal in type and in every byte of every member, so that the redacted text is the same:
/// unlike `==`, 1 and 1.0 differ, and so do 0.0 and -0.0.
bool sameJson(const Json& a, const Json& b) {
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::binary: return a == b;
    case Json::value_t::array: {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameJson(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !sameJson(i.value(), j.value())) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::discarded: break;
    }
    return false;
}

} // namespace

std::string DiagnosticJsonCache::dump(const Json& value) {
    if (!value.is_object() || value.empty()) {
        m_members.clear();
        return diagnosticJson(value);
    }
    std::vector<Member> members;
    members.reserve(value.size());
    std::string text;
    text.reserve(m_size + 256);
    RedactingWriter writer(text);
    std::size_t hint = 0;
    char separator = '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
        text += separator;
        separator = ',';
        writer.writeKey(it.key());
        // Members usually keep their places: look where the last one was found first.
        Member* earlier = nullptr;
        for (std::size_t k = 0; k < m_members.size() && !earlier; ++k) {
            Member& candidate = m_members[(hint + k) % m_members.size()];
            if (!candidate.taken && candidate.key == it.key()) {
                candidate.taken = true;
                earlier = &candidate;
                hint = (hint + k + 1) % m_members.size();
            }
        }
        members.push_back(memberText(it.key(), it.value(), earlier));
        text += members.back().text;
    }
    text += '}';
    m_members = std::move(members);
    m_size = text.size();
    return text;
}

DiagnosticJsonCache::Member DiagnosticJsonCache::memberText(const std::string& key, const Json& value,
                                                            Member* earlier) {
    Member member;
    member.key = key;
    if (isSecretKey(key)) {
        // The value is never written, whatever it is.
        member.text = diagnosticJson(Json(kRedacted));
        return member;
    }
    if (!value.is_array()) {
        if (earlier && !earlier->isArray && sameJson(earlier->value, value)) {
            member.value = std::move(earlier->value);
            member.text = std::move(earlier->text);
            return member;
        }
        member.value = value;
        member.text = diagnosticJson(value);
        return member;
    }
    // An array (the responses) mostly grows at its end: its elements are kept one by one.
    member.isArray = true;
    const std::vector<Element>* before = earlier && earlier->isArray ? &earlier->elements : nullptr;
    member.elements.reserve(value.size());
    if (value.empty()) {
        member.text = "[]";
        return member;
    }
    char separator = '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        member.text += separator;
        separator = ',';
        const Json& element = value[i];
        if (before && i < before->size() && sameJson((*before)[i].value, element)) {
            member.elements.push_back(std::move((*earlier).elements[i]));
        } else {
            member.elements.push_back(Element{element, diagnosticJson(element)});
        }
        member.text += member.elements.back().text;
    }
    member.text += ']';
    return member;
}

std::string redactDiagnosticText(std::string_view text) {
    std::string redacted;
    return redactTextInto(text, redacted) ? std::move(redacted) : std::string(text);
}

void redactDiagnosticTextInPlace(std::string& text) {
    std::string redacted;
    if (redactTextInto(text, redacted)) {
        text = std::move(redacted);
    }
}

std::string replaceEmailAddresses(std::string_view text, std::string_view replacement) {
    const auto isLocal = [](unsigned char c) {
        return isWordChar(c) || c == '.' || c == '%' || c == '+' || c == '-';
    };
    const auto isDomain = [](unsigned char c) {
        return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
    };
    std::string output;
    Rewrite rewrite(text, output);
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
        rewrite.replace(start, end, replacement);
        consumed = end;
        at = end - 1;
    }
    return rewrite.finish() ? output : std::string(text);
}

} // namespace kelvara
