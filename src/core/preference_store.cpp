#include "core/preference_store.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <sstream>
#include <vector>

namespace kelvara {
namespace {

constexpr const char* kTopLevelSection = "[General]";

void requireKey(const std::string& key) {
    const bool valid = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) {
        throw FormatError("Invalid preference key '" + key + "'.");
    }
}

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool isSectionHeader(const std::string& line) {
    return trimmed(line).starts_with('[');
}

/// The line of `key` in the top-level section, or the end.
std::vector<std::string>::iterator findKey(std::vector<std::string>& lines, const std::string& key) {
    bool topLevel = false;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (isSectionHeader(*it)) {
            topLevel = trimmed(*it) == kTopLevelSection;
            continue;
        }
        const auto equals = it->find('=');
        if (topLevel && equals != std::string::npos && trimmed(std::string_view(*it).substr(0, equals)) == key) {
            return it;
        }
    }
    return lines.end();
}

/// Where a new top-level line goes: after the section's last non-empty line; none without the section.
std::optional<std::vector<std::string>::iterator> topLevelEnd(std::vector<std::string>& lines) {
    auto section = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return trimmed(line) == kTopLevelSection; });
    if (section == lines.end()) {
        return std::nullopt;
    }
    auto last = section;
    for (auto it = std::next(section); it != lines.end() && !isSectionHeader(*it); ++it) {
        if (!trimmed(*it).empty()) {
            last = it;
        }
    }
    return std::next(last);
}

std::string hexEscape(char16_t unit) {
    return "\\x" + QString::number(unit, 16).toStdString();
}

bool isHexDigit(char16_t unit) {
    return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f') || (unit >= 'A' && unit <= 'F');
}

/// QSettings' INI form of a text, always quoted: a leading "@" is doubled (QSettings reserves it for
/// typed values), quotes and backslashes are escaped, and so are control characters, in hex; a hex
/// digit right after a hex escape is escaped too, since the reader takes every hex digit it finds.
std::string encodeText(const std::string& value) {
    const QString text = QString::fromStdString(value.starts_with('@') ? "@" + value : value);
    std::string out = "\"";
    bool afterHexEscape = false;
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        if (afterHexEscape && isHexDigit(unit)) {
            out += hexEscape(unit);
            continue;
        }
        afterHexEscape = false;
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit < 0x20 || unit == 0x7F) {
            out += hexEscape(unit);
            afterHexEscape = true;
        } else {
            out += QString(character).toStdString();
        }
    }
    return out + "\"";
}

std::optional<char16_t> namedEscape(char16_t unit) {
    switch (unit) {
    case 'a':
        return u'\a';
    case 'b':
        return u'\b';
    case 'f':
        return u'\f';
    case 'n':
        return u'\n';
    case 'r':
        return u'\r';
    case 't':
        return u'\t';
    case 'v':
        return u'\v';
    default:
        return std::nullopt;
    }
}

/// The escape that starts after the backslash at `text[i]`; `i` ends on its last character.
char16_t readEscape(const QString& text, qsizetype& i) {
    const char16_t first = text[++i].unicode();
    if (const auto named = namedEscape(first)) {
        return *named;
    }
    const bool hex = first == 'x';
    const bool octal = first >= '0' && first <= '7';
    if (!hex && !octal) {
        return first;
    }
    char16_t code = hex ? 0 : static_cast<char16_t>(first - '0');
    while (i + 1 < text.size()) {
        const char16_t next = text[i + 1].unicode();
        if (hex ? !isHexDigit(next) : !(next >= '0' && next <= '7')) {
            break;
        }
        const int digit = next <= '9' ? next - '0' : (next | 0x20) - 'a' + 10;
        code = static_cast<char16_t>(code * (hex ? 16 : 8) + digit);
        ++i;
    }
    return code;
}

/// The text of an INI value as QSettings reads it; none for a list (a comma outside quotes) or a
/// typed value ("@Invalid()", "@ByteArray(...)", ...).
std::optional<std::string> decodeText(std::string_view raw) {
    const QString text = QString::fromStdString(trimmed(raw));
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit == '"') {
            quoted = !quoted;
        } else if (unit == '\\' && i + 1 < text.size()) {
            out += QChar(readEscape(text, i));
        } else if (!quoted && unit == ',') {
            return std::nullopt;
        } else {
            out += text[i];
        }
    }
    if (out.startsWith(QStringLiteral("@@"))) {
        return out.mid(1).toStdString();
    }
    if (out.startsWith('@')) {
        return std::nullopt;
    }
    return out.toStdString();
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file) : m_file(std::move(file)) {}

PreferenceStore PreferenceStore::program() {
    return PreferenceStore(QSettings().fileName().toStdString());
}

std::optional<std::string> PreferenceStore::text(const std::string& key) const {
    requireKey(key);
    auto lines = readLines(m_file);
    const auto line = findKey(lines, key);
    if (line == lines.end()) {
        return std::nullopt;
    }
    auto value = decodeText(std::string_view(*line).substr(line->find('=') + 1));
    if (!value) {
        throw FormatError("The preference " + key + " is not a text.");
    }
    return value;
}

std::optional<bool> PreferenceStore::flag(const std::string& key) const {
    const auto value = text(key);
    if (!value) {
        return std::nullopt;
    }
    const std::string lower = toLowerAscii(*value);
    return !(lower.empty() || lower == "0" || lower == "false");
}

void PreferenceStore::setText(const std::string& key, const std::string& value) {
    setEncoded(key, encodeText(value));
}

void PreferenceStore::setFlag(const std::string& key, bool value) {
    setEncoded(key, value ? "true" : "false");
}

void PreferenceStore::setEncoded(const std::string& key, const std::string& encoded) {
    requireKey(key);
    const auto folder = m_file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Cannot create folder (OS Error: " + error.message() + ")", folder.string());
    }
    removeStaleTemporaries(folder);
    auto lines = readLines(m_file);
    const std::string entry = key + "=" + encoded;
    if (auto line = findKey(lines, key); line != lines.end()) {
        *line = entry;
    } else if (const auto end = topLevelEnd(lines)) {
        lines.insert(*end, entry);
    } else {
        // QSettings keeps top-level keys in a first section of their own.
        if (!lines.empty()) {
            lines.insert(lines.begin(), "");
        }
        lines.insert(lines.begin(), {kTopLevelSection, entry});
    }
    writeFileAtomically(m_file, joinedLines(lines));
}

} // namespace kelvara
