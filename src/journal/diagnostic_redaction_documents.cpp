#include "journal/diagnostic_redaction_masks.h"

#include "core/json.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

// A text that is one whole JSON document is masked where its strings hold secrets, and where a
// member's key is a secret's name, and nowhere else: the document is never parsed into values and
// written again, so a document without a secret keeps every byte (numbers as they are written,
// white space, keys that repeat), and one with a secret stays a valid document.

namespace kelvara::detail {
namespace {

constexpr std::string_view kQuote = "\"";
constexpr std::string_view kEscapedQuote = "\\\"";

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

/// The value of the four hexadecimal digits at `at` of a valid document's "\u" escape.
unsigned escapedCodeAt(std::string_view text, std::size_t at) {
    unsigned value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const auto c = static_cast<unsigned>(static_cast<unsigned char>(text[k]) | 0x20U);
        value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

void appendUtf8(std::string& out, unsigned code) {
    const auto add = [&out](unsigned byte) { out += static_cast<char>(byte); };
    if (code < 0x80) {
        add(code);
    } else if (code < 0x800) {
        add(0xC0 | (code >> 6));
        add(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        add(0xE0 | (code >> 12));
        add(0x80 | ((code >> 6) & 0x3F));
        add(0x80 | (code & 0x3F));
    } else {
        add(0xF0 | (code >> 18));
        add(0x80 | ((code >> 12) & 0x3F));
        add(0x80 | ((code >> 6) & 0x3F));
        add(0x80 | (code & 0x3F));
    }
}

/// The text of a string of a valid document, decoded, and where each of its bytes is written:
/// a mask found in the decoded text is written over the whole characters and escapes it covers.
class DecodedString {
public:
    /// `written`: what stands between the string's quotes.
    explicit DecodedString(std::string_view written) : m_written(written) {
        if (written.find('\\') == std::string_view::npos) {
            return;
        }
        m_decoded.reserve(written.size());
        for (std::size_t i = 0; i < written.size();) {
            const std::size_t unitBegin = i;
            if (written[i] != '\\') {
                m_decoded += written[i++];
            } else if (written[i + 1] != 'u') {
                constexpr std::string_view kEscapes = "\"\\/bfnrt";
                constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
                m_decoded += kMeanings[kEscapes.find(written[i + 1])];
                i += 2;
            } else {
                unsigned code = escapedCodeAt(written, i + 2);
                i += 6;
                // A valid document follows every high surrogate with a low one.
                if (code >= 0xD800 && code < 0xDC00) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (escapedCodeAt(written, i + 2) - 0xDC00);
                    i += 6;
                }
                appendUtf8(m_decoded, code);
            }
            m_unitBegin.resize(m_decoded.size(), static_cast<std::uint32_t>(unitBegin));
            m_unitEnd.resize(m_decoded.size(), static_cast<std::uint32_t>(i));
        }
    }

    std::string_view text() const { return m_unitBegin.empty() ? m_written : std::string_view(m_decoded); }

    /// `mask` of the decoded text as a mask of the written one, widened to whole characters, its
    /// quotes escaped as the string's own are.
    RedactionMask written(RedactionMask mask) const {
        const std::string_view decoded = text();
        while (mask.begin > 0 && isUtf8Continuation(decoded[mask.begin])) {
            --mask.begin;
        }
        while (mask.end < decoded.size() && isUtf8Continuation(decoded[mask.end])) {
            ++mask.end;
        }
        if (!m_unitBegin.empty() && mask.end > mask.begin) {
            mask.begin = m_unitBegin[mask.begin];
            mask.end = m_unitEnd[mask.end - 1];
        }
        if (mask.quote == kQuote) {
            mask.quote = kEscapedQuote;
        }
        return mask;
    }

private:
    std::string_view m_written;
    std::string m_decoded;
    std::vector<std::uint32_t> m_unitBegin; ///< by decoded byte: where its character's escape starts
    std::vector<std::uint32_t> m_unitEnd;   ///< and where it ends
};

/// The keys of one object that redaction made alike are told apart by a number, as
/// `RedactingWriter` numbers them (a reader would keep one member of two with one key). Keys are
/// kept only from the first that redaction changes: until then they are the object's own.
struct ObjectKeys {
    bool tracking = false;
    std::vector<std::string_view> earlier;
    std::unordered_set<std::string> taken;
};

class DocumentMasks {
public:
    DocumentMasks(std::string_view text, const std::function<void(const RedactionMask&)>& take)
        : m_text(text), m_take(take) {}

    void run() {
        // One entry a container deep: its keys when it is an object, none for an array.
        std::vector<std::optional<ObjectKeys>> open;
        bool keyNext = false;
        for (std::size_t i = 0; i < m_text.size();) {
            const char c = m_text[i];
            if (c == '"') {
                m_masks.takeEndingBefore(i, m_take);
                const std::size_t end = stringEnd(i);
                if (!keyNext) {
                    maskString(i + 1, end - 1, [this](const RedactionMask& mask) { m_masks.add(mask); });
                    i = end;
                    continue;
                }
                keyNext = false;
                const bool secret = maskKey(i + 1, end - 1, *open.back());
                i = m_text.find(':', end) + 1;
                while (isJsonSpace(m_text[i])) {
                    ++i;
                }
                if (secret) {
                    const std::size_t valueEnd = this->valueEnd(i);
                    m_masks.add({i, valueEnd, kRedacted, kQuote});
                    i = valueEnd;
                }
                continue;
            }
            if (c == '{' || c == '[') {
                open.push_back(c == '{' ? std::optional(ObjectKeys()) : std::nullopt);
                keyNext = c == '{';
            } else if (c == '}' || c == ']') {
                open.pop_back();
                keyNext = false;
            } else if (c == ',') {
                keyNext = open.back().has_value();
            }
            ++i;
        }
        m_masks.takeAll(m_take);
    }

private:
    /// Gives `add` the masks of the string whose text is [begin, end); returns that text decoded.
    template <typename Add>
    DecodedString maskString(std::size_t begin, std::size_t end, Add&& add) {
        DecodedString decoded(m_text.substr(begin, end - begin));
        maskText(decoded.text(), [&](const RedactionMask& found) {
            RedactionMask mask = decoded.written(found);
            mask.begin += begin;
            mask.end += begin;
            add(mask);
        });
        return decoded;
    }

    /// Masks the key whose text is [begin, end) in the object whose keys are `keys`; true when it
    /// is a secret's name.
    bool maskKey(std::size_t begin, std::size_t end, ObjectKeys& keys) {
        PendingMasks masks;
        std::size_t count = 0;
        const DecodedString decoded = maskString(begin, end, [&](const RedactionMask& mask) {
            masks.add(mask);
            ++count;
        });
        const bool secret = isSecretName(decoded.text());
        const std::string_view written = m_text.substr(begin, end - begin);
        if (!keys.tracking && count == 0) {
            keys.earlier.push_back(written);
            return secret;
        }
        if (!keys.tracking) {
            keys.tracking = true;
            for (const std::string_view key : keys.earlier) {
                keys.taken.emplace(key);
            }
            keys.earlier.clear();
        }
        std::vector<RedactionMask> own;
        masks.takeAll([&](const RedactionMask& mask) {
            own.push_back({mask.begin - begin, mask.end - begin, mask.with, mask.quote});
        });
        std::string redacted;
        MaskedWriter writer(written, redacted);
        for (const RedactionMask& mask : own) {
            writer.write(mask);
        }
        if (!writer.finish()) {
            redacted = written;
        }
        if (keys.taken.contains(redacted)) {
            redacted = numberedKey(redacted, [&keys](const std::string& key) { return keys.taken.contains(key); });
            m_numberedKeys.push_back(redacted);
            m_masks.add({begin, end, m_numberedKeys.back(), {}});
        } else {
            for (const RedactionMask& mask : own) {
                m_masks.add({mask.begin + begin, mask.end + begin, mask.with, mask.quote});
            }
        }
        keys.taken.insert(std::move(redacted));
        return secret;
    }

    /// The end of the string whose opening quote is at `open`: after its closing quote.
    std::size_t stringEnd(std::size_t open) const {
        std::size_t i = open + 1;
        while (m_text[i] != '"') {
            i += m_text[i] == '\\' ? std::size_t{2} : std::size_t{1};
        }
        return i + 1;
    }

    /// The end of the value that starts at `start`.
    std::size_t valueEnd(std::size_t start) const {
        std::size_t depth = 0;
        for (std::size_t i = start; i < m_text.size();) {
            const char c = m_text[i];
            if (c == '"') {
                i = stringEnd(i);
                if (depth == 0) {
                    return i;
                }
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) {
                    return i;
                }
                if (--depth == 0) {
                    return i + 1;
                }
            } else if (depth == 0 && (c == ',' || isJsonSpace(c))) {
                return i;
            }
            ++i;
        }
        return m_text.size();
    }

    std::string_view m_text;
    const std::function<void(const RedactionMask&)>& m_take;
    PendingMasks m_masks;
    std::deque<std::string> m_numberedKeys; ///< the texts of the masks of numbered keys
};

} // namespace

bool isJsonDocument(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && isJsonSpace(text[start])) {
        ++start;
    }
    // The parser takes a zero byte for the end of its input, and a document holds none.
    return start < text.size() && (text[start] == '{' || text[start] == '[') &&
           text.find('\0') == std::string_view::npos && Json::accept(text);
}

void maskJsonDocument(std::string_view text, const std::function<void(const RedactionMask&)>& take) {
    DocumentMasks(text, take).run();
}

} // namespace kelvara::detail
