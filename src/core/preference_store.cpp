#include "core/preference_store.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/settings_ini.h"
#include "core/text.h"

#include <QSettings>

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
    auto value = settings_ini::decodeText(std::string_view(*line).substr(line->find('=') + 1));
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

std::filesystem::path PreferenceStore::lockFile() const {
    std::filesystem::path path = m_file;
    // Not "<file>.lock": QSettings' QLockFile takes that name and deletes the file.
    path += ".changes.lock";
    return path;
}

void PreferenceStore::setText(const std::string& key, const std::string& value) {
    setEncoded(key, settings_ini::encodeText(value));
}

void PreferenceStore::setFlag(const std::string& key, bool value) {
    setEncoded(key, value ? "true" : "false");
}

void PreferenceStore::setText(const FileLock& held, const std::string& key, const std::string& value) {
    setEncodedLocked(held, key, settings_ini::encodeText(value));
}

void PreferenceStore::setEncoded(const std::string& key, const std::string& encoded) {
    requireKey(key);
    const auto folder = m_file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Cannot create folder (OS Error: " + error.message() + ")", folder.string());
    }
    const FileLock lock = FileLock::acquireWithin(lockFile(), kLockWaitLimit);
    setEncodedLocked(lock, key, encoded);
}

void PreferenceStore::setEncodedLocked(const FileLock& held, const std::string& key, const std::string& encoded) {
    requireKey(key);
    if (!held.isHeld() || held.path() != lockFile()) {
        throw StateError("A preference was changed without the lock of its file.");
    }
    removeStaleTemporaries(m_file.parent_path());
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
