#include "core/settings_ini.h"

#include "core/error.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kelvara::settings_ini {
namespace {

constexpr std::array<std::pair<char, char>, 11> kNamedEscapes{{{'a', '\a'},
                                                               {'b', '\b'},
                                                               {'f', '\f'},
                                                               {'n', '\n'},
                                                               {'r', '\r'},
                                                               {'t', '\t'},
                                                               {'v', '\v'},
                                                               {'"', '"'},
                                                               {'?', '?'},
                                                               {'\'', '\''},
                                                               {'\\', '\\'}}};

/// The UTF-8 byte-order mark. QSettings skips one at the start of a file, and its reader drops one
/// where a value's characters start, so a value's mark is written as an escape wherever it stands.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int digitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

std::string hexEscape(unsigned code) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[code % 16]);
        code /= 16;
    } while (code != 0);
    return "\\x" + digits;
}

/// The length of the valid UTF-8 sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0xE0) {
        return lead < 0x80 ? 1 : 2;
    }
    return lead < 0xF0 ? 3 : 4;
}

std::size_t skipBlanks(std::string_view raw, std::size_t i) {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) {
        ++i;
    }
    return i;
}

void chopTrailingBlanks(QString& text, qsizetype limit) {
    while (text.size() > limit && (text.back() == u' ' || text.back() == u'\t')) {
        text.chop(1);
    }
}

/// The code of the digits of `base` that start at `raw[i]` (the first is known to be one); `i`
/// ends after the last. Like QSettings, a long run wraps around rather than failing.
char16_t readNumber(std::string_view raw, std::size_t& i, int base) {
    char16_t code = 0;
    for (int digit = 0; i < raw.size() && (digit = digitValue(raw[i], base)) >= 0; ++i) {
        code = static_cast<char16_t>(code * base + digit);
    }
    return code;
}

/// Reads the escape after the backslash at `raw[i - 1]` into `text`; `i` ends after it. False when
/// the value ends inside it, which ends QSettings' reading of the value as it stands.
bool readEscape(std::string_view raw, std::size_t& i, QString& text) {
    if (i >= raw.size()) {
        return false;
    }
    const char escaped = raw[i++];
    const auto named = std::find_if(kNamedEscapes.begin(), kNamedEscapes.end(),
                                    [escaped](const auto& escape) { return escape.first == escaped; });
    if (named != kNamedEscapes.end()) {
        text += QLatin1Char(named->second);
    } else if (escaped == 'x') {
        if (i >= raw.size()) {
            return false;
        }
        if (digitValue(raw[i], 16) >= 0) {
            text += QChar(readNumber(raw, i, 16));
        }
    } else if (digitValue(escaped, 8) >= 0) {
        --i;
        text += QChar(readNumber(raw, i, 8));
    } else if (escaped == '\n' || escaped == '\r') {
        // An escaped line break continues the value on the next line.
        if (i < raw.size() && (raw[i] == '\n' || raw[i] == '\r') && raw[i] != escaped) {
            ++i;
        }
    }
    // Any other escaped character is dropped, as QSettings drops it.
    return true;
}

/// QSettings' reading of a value's characters: quotes group, backslashes escape, blanks outside
/// quotes at both ends are dropped. None for a list: a comma outside quotes.
std::optional<QString> unescaped(std::string_view raw) {
    QString text;
    // One decoder for the whole value, as QSettings reads it: a character may be split by an escape.
    QStringDecoder fromUtf8(QStringDecoder::Utf8);
    bool inQuotes = false;
    bool quoted = false;
    qsizetype chopLimit = 0;
    std::size_t i = skipBlanks(raw, 0);
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\\') {
            ++i;
            if (!readEscape(raw, i, text)) {
                return text;
            }
            chopLimit = text.size();
        } else if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                i = skipBlanks(raw, i);
                chopLimit = text.size();
            }
        } else if (c == ',' && !inQuotes) {
            return std::nullopt;
        } else {
            const std::size_t end = std::min(raw.find_first_of("\\\",", i + 1), raw.size());
            text += fromUtf8(QByteArrayView(raw.data() + i, static_cast<qsizetype>(end - i)));
            i = end;
        }
    }
    if (!quoted) {
        chopTrailingBlanks(text, chopLimit);
    }
    return text;
}

/// The arguments QSettings finds in "@Rect(1 2 3 4)" and its kin: one per blank or ")".
qsizetype argumentCount(const QString& value) {
    const QStringView arguments = QStringView(value).sliced(value.indexOf(u'(') + 1);
    return std::count_if(arguments.begin(), arguments.end(), [](QChar c) { return c == u' ' || c == u')'; });
}

/// Whether QSettings reads `value` as a typed value rather than a text.
bool isTyped(const QString& value) {
    if (!value.endsWith(u')')) {
        return false;
    }
    for (const char* binary : {"@ByteArray(", "@Variant(", "@DateTime("}) {
        if (value.startsWith(QLatin1String(binary))) {
            return true;
        }
    }
    return value == QLatin1String("@Invalid()") ||
           (value.startsWith(QLatin1String("@Rect(")) && argumentCount(value) == 4) ||
           (value.startsWith(QLatin1String("@Size(")) && argumentCount(value) == 2) ||
           (value.startsWith(QLatin1String("@Point(")) && argumentCount(value) == 2);
}

// ---- lines and sections, as QSettings splits a file ----

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isLineSpecial(char c) {
    return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}

/// One line as QSettings reads it: a quoted part or an escaped line break continues it, and a ";"
/// outside quotes ends it (the rest of the physical line is a comment).
struct Line {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t equals = std::string_view::npos; ///< the first "=" outside quotes
};

/// The line at `pos` after blanks, blank lines and comment lines; none at the end of `data`.
std::optional<Line> nextLine(std::string_view data, std::size_t& pos) {
    Line line;
    line.start = pos;
    while (line.start < data.size() && isLineSpace(data[line.start])) {
        ++line.start;
    }
    bool inQuotes = false;
    std::size_t i = line.start;
    while (i < data.size()) {
        const char c = data[i];
        ++i;
        if (!isLineSpecial(c)) {
            continue;
        }
        if (c == '=') {
            if (!inQuotes && line.equals == std::string_view::npos) {
                line.equals = i - 1;
            }
        } else if (c == '\n' || c == '\r') {
            if (i == line.start + 1) {
                ++line.start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < data.size()) {
                const char escaped = data[i++];
                if (i < data.size() && ((escaped == '\n' && data[i] == '\r') || (escaped == '\r' && data[i] == '\n'))) {
                    ++i;
                }
            }
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (i == line.start + 1) { // ';' starting a line: a comment line
            while (i < data.size() && data[i] != '\n' && data[i] != '\r') {
                ++i;
            }
            while (i < data.size() && isLineSpace(data[i])) {
                ++i;
            }
            line.start = i;
        } else if (!inQuotes) {
            --i;
            break;
        }
    }
    pos = i;
    line.end = i;
    if (line.end == line.start) {
        return std::nullopt;
    }
    return line;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmedAscii(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// Whether the section header `header` ("[name]", the "]" may be missing) names the top level.
bool namesTopLevel(std::string_view header) {
    const std::string_view name = trimmedAscii(header.substr(1, header.find(']') - 1));
    return QLatin1String(name.data(), static_cast<qsizetype>(name.size()))
               .compare(QLatin1String("general"), Qt::CaseInsensitive) == 0;
}

/// A key as QSettings reads it: "%XX" and "%UXXXX" are characters, "\" is "/".
QString unescapedKey(std::string_view raw) {
    const QString key = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    QString out;
    for (qsizetype i = 0; i < key.size();) {
        if (key[i] == u'\\') {
            out += u'/';
            ++i;
            continue;
        }
        if (key[i] != u'%' || i == key.size() - 1) {
            out += key[i++];
            continue;
        }
        const qsizetype digits = key[i + 1] == u'U' ? 4 : 2;
        const qsizetype first = i + 1 + (digits == 4 ? 1 : 0);
        bool ok = false;
        const ushort code = first + digits <= key.size() ? key.sliced(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            out += u'%';
            ++i;
            continue;
        }
        out += QChar(code);
        i = first + digits;
    }
    return out;
}

/// Whether the raw key of a line, `raw`, names `key` as QSettings reads it. A raw key without
/// escapes reads as its own bytes, so an ASCII key is compared byte for byte; only an escaped one
/// is unescaped into characters.
bool namesKey(std::string_view raw, std::string_view key, bool asciiKey) {
    if (asciiKey && raw.find_first_of("%\\") == std::string_view::npos) {
        return raw == key;
    }
    return unescapedKey(raw) == QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Where a key stands in a file: its last top-level line, and the first top-level line of the
/// file (a key or a section header), before which a new key goes.
struct KeyPlace {
    std::optional<Line> last;
    std::optional<Line> firstTopLevel;
    bool firstIsHeader = false;
};

/// Finds `key` in `data` (a file without its byte-order mark) in one pass over its lines.
KeyPlace placeOf(std::string_view data, std::string_view key) {
    KeyPlace place;
    const bool asciiKey = isAscii(key);
    bool topLevel = true;
    std::size_t pos = 0;
    while (const auto line = nextLine(data, pos)) {
        const bool header = data[line->start] == '[';
        if (header) {
            topLevel = namesTopLevel(data.substr(line->start, line->end - line->start));
        }
        if (!topLevel) {
            continue;
        }
        if (!place.firstTopLevel) {
            place.firstTopLevel = line;
            place.firstIsHeader = header;
        }
        if (!header && line->equals != std::string_view::npos &&
            namesKey(trimmedAscii(data.substr(line->start, line->equals - line->start)), key, asciiKey)) {
            place.last = line;
        }
    }
    return place;
}

/// Whether the lines of `data` read from `anchor` (where a line starts) reach the line
/// `entry` at `entryStart` as one line of its own: no line before it runs into it.
bool readsAsLine(std::string_view data, std::size_t anchor, std::size_t entryStart, std::string_view entry,
                 std::size_t keySize) {
    std::size_t pos = anchor;
    while (const auto line = nextLine(data, pos)) {
        if (line->start >= entryStart) {
            return line->start == entryStart && line->end == entryStart + entry.size() &&
                   line->equals == entryStart + keySize;
        }
        if (line->end > entryStart) {
            return false;
        }
    }
    return false;
}

std::string_view withoutByteOrderMark(std::string_view file) {
    return file.starts_with(kByteOrderMark) ? file.substr(kByteOrderMark.size()) : file;
}

/// The line break the file's lines end with, "\n" for a file of one line.
std::string_view lineBreakOf(std::string_view data) {
    const auto at = data.find_first_of("\r\n");
    if (at == std::string_view::npos || data[at] == '\n') {
        return "\n";
    }
    return data.substr(at + 1).starts_with('\n') ? "\r\n" : "\r";
}

} // namespace

std::optional<std::string_view> rawValue(std::string_view file, std::string_view key) {
    const std::string_view data = withoutByteOrderMark(file);
    const auto line = placeOf(data, key).last;
    if (!line) {
        return std::nullopt;
    }
    return data.substr(line->equals + 1, line->end - line->equals - 1);
}

std::optional<std::string> withValue(std::string_view file, std::string_view key, std::string_view raw) {
    const std::size_t offset = file.size() - withoutByteOrderMark(file).size();
    const std::string_view data = file.substr(offset);
    const std::string entry = std::string(key) + "=" + std::string(raw);
    const KeyPlace place = placeOf(data, key);
    std::string out(file);
    // Lines before `anchor` read as they did, so the new line is checked from there on.
    std::size_t anchor = 0;
    std::size_t entryStart = 0;
    if (place.last) {
        anchor = entryStart = place.last->start;
        out.replace(offset + entryStart, place.last->end - place.last->start, entry);
    } else if (!place.firstTopLevel) {
        // QSettings keeps top-level keys in a first section of their own.
        const std::string lineBreak(lineBreakOf(data));
        std::string section = "[General]" + lineBreak + entry + lineBreak;
        if (!data.empty()) {
            section += lineBreak;
        }
        entryStart = std::string_view("[General]").size() + lineBreak.size();
        out.insert(offset, section);
    } else if (!place.firstIsHeader) {
        // At the start of the top-level keys: a value cut off at the end of the file cannot take
        // the new line into its quotes.
        anchor = entryStart = place.firstTopLevel->start;
        out.insert(offset + entryStart, entry + std::string(lineBreakOf(data)));
    } else {
        const std::size_t headerEnd = std::min(data.find_first_of("\r\n", place.firstTopLevel->end), data.size());
        const std::string_view lineBreak = lineBreakOf(data);
        anchor = place.firstTopLevel->start;
        entryStart = headerEnd + lineBreak.size();
        out.insert(offset + headerEnd, std::string(lineBreak) + entry);
    }
    if (!readsAsLine(std::string_view(out).substr(offset), anchor, entryStart, entry, key.size())) {
        return std::nullopt;
    }
    return out;
}

std::string encodeText(std::string_view text) {
    if (!QByteArrayView(text.data(), static_cast<qsizetype>(text.size())).isValidUtf8()) {
        throw FormatError("A preference value is not valid UTF-8 text.");
    }
    // QSettings reserves a leading "@" for typed values and reads "@@" as one.
    std::string out = text.starts_with('@') ? "\"@" : "\"";
    // The reader takes every hex digit after "\x": one that follows such an escape is escaped too.
    bool afterHexEscape = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLength(c);
        const std::string_view character = text.substr(i, length);
        i += length;
        if (length > 1) {
            afterHexEscape = character == kByteOrderMark;
            out += afterHexEscape ? hexEscape(0xFEFF) : std::string(character);
        } else if (afterHexEscape && digitValue(static_cast<char>(c), 16) >= 0) {
            out += hexEscape(c);
        } else if (c == '"' || c == '\\') {
            afterHexEscape = false;
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            afterHexEscape = true;
            out += hexEscape(c);
        } else {
            afterHexEscape = false;
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<std::string> decodeText(std::string_view raw) {
    const auto value = unescaped(raw);
    if (!value || (value->startsWith(u'@') && isTyped(*value))) {
        return std::nullopt;
    }
    if (value->startsWith(QLatin1String("@String(")) && value->endsWith(u')')) {
        return value->sliced(8).chopped(1).toStdString();
    }
    if (value->startsWith(QLatin1String("@@"))) {
        return value->sliced(1).toStdString();
    }
    return value->toStdString();
}

} // namespace kelvara::settings_ini
