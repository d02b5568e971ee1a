#pragma once

// Shared by the three parts of redaction (text scanners, JSON writer, the writer's cache); not
// for use outside them.

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvara::detail {

inline constexpr std::string_view kRedacted = "[REDACTED]";

/// Written in place of a value nesting deeper than `kJsonMaxDepth`, which is never walked.
inline constexpr std::string_view kTooDeep = "[REDACTED DEEP VALUE]";

/// Appends `text` as a JSON string, exactly as the library writes it: printable ASCII other than
/// quote and backslash as it stands, anything else through the library's escaping (bytes that are
/// not UTF-8 replaced).
void appendJsonString(std::string& output, std::string_view text);

/// Whether a name (a JSON key, or the name before ":" or "=" in text) holds a secret. Spelling
/// does not matter: only letters and digits count, lower-cased ("X-Auth-Key" is "xauthkey").
bool isSecretName(std::string_view name);

/// The letters and digits of a name, lower-cased: the form in which names are compared.
std::string normalizedName(std::string_view name);

/// A stretch [begin, end) of a text that redaction wrote over: in its output, the stretch
/// [writtenBegin, writtenEnd) stands in its place. The stretches of one text are in order and
/// apart; every byte outside them is written as it stands, in order.
struct MaskedStretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t writtenBegin = 0;
    std::size_t writtenEnd = 0;
};

/// Writes the redacted form of `text` into `output` (reusing its capacity) and returns true, or
/// returns false when nothing is masked; `output` then holds nothing of use. `stretches`, when
/// given, receives what was masked.
bool redactTextInto(std::string_view text, std::string& output, std::vector<MaskedStretch>* stretches = nullptr);

/// How a member's key is written: `redacted` is its text after `redactTextInto` (the key itself
/// when nothing is masked), `changed` whether redaction changed it, `prefix` the quoted text and
/// colon; a `secret` key's value is never written. Made while `heldSecretGeneration()` was
/// `generation`.
struct KeyText {
    std::string prefix;
    std::string redacted;
    bool changed = false;
    bool secret = false;
    std::uint64_t generation = 0;
};

KeyText makeKeyText(std::string_view key);

/// `makeKeyText` of `key`, kept for the process: every journal, event and manifest writes the same
/// keys again. An entry made before the last secret was registered is made again; none once the
/// store is full and `key` is not in it.
std::shared_ptr<const KeyText> sharedKeyText(std::string_view key);

/// The key to write in place of `key`, a member's redacted key that an earlier member of the same
/// object already has (two keys such as "token=a" and "token=b" redact to the same text, and a
/// reader would keep one of the two members): `key` followed by " (2)", " (3)" and so on, the
/// first that `taken` does not hold. Numbered in member order, so the same object always gives
/// the same keys.
std::string numberedKey(std::string_view key, const std::function<bool(const std::string&)>& taken);

/// The keys written so far in one object, kept only from the first key that redaction changes:
/// until then the object's keys are its own and so distinct already.
class DistinctKeys {
public:
    /// The key to write for the next member: `redacted`, or its numbered form when an earlier
    /// member has that key. `earlierKeys()` gives the keys written before the first changed one;
    /// it is called at most once.
    template <typename EarlierKeys>
    std::string_view next(std::string_view redacted, bool changed, EarlierKeys&& earlierKeys) {
        if (!m_tracking && !changed) {
            return redacted;
        }
        if (!m_tracking) {
            m_tracking = true;
            for (auto& key : earlierKeys()) {
                m_taken.insert(std::move(key));
            }
        }
        std::string chosen(redacted);
        if (m_taken.contains(chosen)) {
            chosen = numberedKey(chosen, [this](const std::string& candidate) { return m_taken.contains(candidate); });
        }
        return *m_taken.insert(std::move(chosen)).first;
    }

private:
    bool m_tracking = false;
    std::unordered_set<std::string> m_taken;
};

/// Writes the compact text of the redacted form of a value straight into a string, without
/// building the redacted copy first: the same bytes as dumping `redactDiagnosticValue(value)`
/// with invalid UTF-8 replaced, since structure is written as the library's compact form writes
/// it and every leaf goes through the library's own serializer.
class RedactingWriter {
public:
    explicit RedactingWriter(std::string& output);

    /// `value`, standing `depth` containers deep in the value being written.
    void write(const Json& value, std::size_t depth = 0);
    /// A member's key, redacted as text, and the colon.
    void writeKey(std::string_view key);
    /// A key that is written as it stands (already redacted), and the colon.
    void writeKeyAsIs(std::string_view key);

private:
    void writeText(std::string_view text);
    void writeString(std::string_view text);

    std::string& m_output;
    nlohmann::detail::serializer<Json> m_serializer;
    std::string m_scratch;
};

} // namespace kelvara::detail
