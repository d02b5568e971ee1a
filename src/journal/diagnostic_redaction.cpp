#include "journal/diagnostic_redaction.h"

#include "core/held_secrets.h"
#include "journal/diagnostic_redaction_detail.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvara {
namespace detail {

namespace {

/// Whether the library writes `text` as a JSON string as it stands, between quotes: printable
/// ASCII other than quote and backslash.
bool isPlainJsonText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7F && c != '"' && c != '\\';
    });
}

/// How many keys the process keeps the texts of: far more than the members of the files it writes,
/// so that keys made of data cannot grow the store without bound.
constexpr std::size_t kSharedKeyLimit = 4096;

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

} // namespace

KeyText makeKeyText(std::string_view key) {
    // Exactly as the writer writes a member's key.
    KeyText text;
    text.generation = heldSecretGeneration();
    text.changed = redactTextInto(key, text.redacted);
    if (!text.changed) {
        text.redacted = key;
    }
    RedactingWriter(text.prefix).writeKeyAsIs(text.redacted);
    text.secret = isSecretName(key);
    return text;
}

std::shared_ptr<const KeyText> sharedKeyText(std::string_view key) {
    static std::mutex mutex;
    static auto* const shared =
        new std::unordered_map<std::string, std::shared_ptr<const KeyText>, KeyHash, std::equal_to<>>;
    const std::uint64_t generation = heldSecretGeneration();
    {
        const std::lock_guard lock(mutex);
        const auto found = shared->find(key);
        if (found != shared->end() && found->second->generation == generation) {
            return found->second;
        }
        if (found == shared->end() && shared->size() >= kSharedKeyLimit) {
            return nullptr;
        }
    }
    auto text = std::make_shared<const KeyText>(makeKeyText(key));
    const std::lock_guard lock(mutex);
    const auto [entry, added] = shared->try_emplace(std::string(key), text);
    if (!added && entry->second->generation < text->generation) {
        entry->second = text;
    } else if (added && shared->size() > kSharedKeyLimit) {
        shared->erase(entry);
    }
    return text;
}

RedactingWriter::RedactingWriter(std::string& output)
    : m_output(output),
      m_serializer(nlohmann::detail::output_adapter<char, std::string>(output), ' ', Json::error_handler_t::replace) {}

void RedactingWriter::write(const Json& value, std::size_t depth) {
    if (value.is_structured() && depth >= kJsonMaxDepth) {
        writeString(kTooDeep);
    } else if (value.is_object()) {
        if (value.empty()) {
            m_output += "{}";
            return;
        }
        char separator = '{';
        DistinctKeys keys;
        for (auto it = value.begin(); it != value.end(); ++it) {
            m_output += separator;
            separator = ',';
            const std::shared_ptr<const KeyText> shared = sharedKeyText(it.key());
            const KeyText own = shared ? KeyText() : makeKeyText(it.key());
            const KeyText& text = shared ? *shared : own;
            const std::string_view key = keys.next(text.redacted, text.changed, [&] {
                std::vector<std::string> earlier;
                for (auto before = value.begin(); before != it; ++before) {
                    earlier.push_back(before.key());
                }
                return earlier;
            });
            if (key == text.redacted) {
                m_output += text.prefix;
            } else {
                writeKeyAsIs(key);
            }
            if (text.secret) {
                writeString(kRedacted);
            } else {
                write(it.value(), depth + 1);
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
            write(element, depth + 1);
        }
        m_output += ']';
    } else if (value.is_string()) {
        writeText(value.get_ref<const std::string&>());
    } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        m_output += "null";
    } else {
        m_serializer.dump(value, false, false, 0);
    }
}

void RedactingWriter::writeKey(std::string_view key) {
    writeText(key);
    m_output += ':';
}

void RedactingWriter::writeKeyAsIs(std::string_view key) {
    writeString(key);
    m_output += ':';
}

std::string numberedKey(std::string_view key, const std::function<bool(const std::string&)>& taken) {
    for (std::size_t number = 2;; ++number) {
        std::string candidate = std::string(key) + " (" + std::to_string(number) + ")";
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

void RedactingWriter::writeText(std::string_view text) {
    writeString(redactTextInto(text, m_scratch) ? std::string_view(m_scratch) : text);
}

void RedactingWriter::writeString(std::string_view text) {
    appendJsonString(m_output, text);
}

void appendJsonString(std::string& output, std::string_view text) {
    if (isPlainJsonText(text)) {
        output += '"';
        output += text;
        output += '"';
    } else {
        output += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace detail

namespace {

Json redactedValue(const Json& value, std::size_t depth) {
    if (value.is_structured() && depth >= kJsonMaxDepth) {
        return detail::kTooDeep;
    }
    if (value.is_object()) {
        Json result = Json::object();
        const auto taken = [&result](const std::string& key) { return result.contains(key); };
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = redactDiagnosticText(it.key());
            if (taken(key)) {
                key = detail::numberedKey(key, taken);
            }
            result[key] = detail::isSecretName(it.key()) ? Json(detail::kRedacted)
                                                         : redactedValue(it.value(), depth + 1);
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json& element : value) {
            result.push_back(redactedValue(element, depth + 1));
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

} // namespace

Json redactDiagnosticValue(const Json& value) {
    return redactedValue(value, 0);
}

std::string quotedRedactedText(std::string_view redacted) {
    std::string quoted;
    quoted.reserve(redacted.size() + 2);
    detail::appendJsonString(quoted, redacted);
    return quoted;
}

std::string diagnosticJson(const Json& value) {
    std::string text;
    detail::RedactingWriter(text).write(value);
    return text;
}

} // namespace kelvara
