#include "journal/capture_json_cache.h"

#include "journal/diagnostic_redaction.h"
#include "journal/diagnostic_redaction_detail.h"

#include <bit>
#include <cstdint>

namespace kelvara {
namespace {

/// Values this deep and deeper are written whole: a response record is one piece of the capture.
constexpr std::size_t kSplitDepth = 2;

/// Equal in type and in every byte of every member, so that the redacted text is the same:
/// unlike `==`, 1 and 1.0 differ, and so do 0.0 and -0.0. Values nesting too deep for the
/// writer to walk are never the same.
bool sameJson(const Json& a, const Json& b, std::size_t depth = 0) {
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
        if (a.size() != b.size() || depth >= kJsonMaxDepth) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameJson(a[i], b[i], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size() || depth >= kJsonMaxDepth) {
            return false;
        }
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !sameJson(i.value(), j.value(), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::discarded: break;
    }
    return false;
}

/// A copy to compare the next call's value with; a value too deep to copy safely (copies
/// recurse) is kept as a discarded value, which is the same as nothing, so it is written afresh.
Json comparableCopy(const Json& value) {
    return jsonValueNestsWithin(value, kJsonMaxDepth) ? value : Json(Json::value_t::discarded);
}

/// The redacted text of a value standing `depth` containers deep in the object being written, so
/// that a value too deep to walk is replaced at the same place as in the whole object's text.
std::string redactedText(const Json& value, std::size_t depth) {
    std::string text;
    detail::RedactingWriter(text).write(value, depth);
    return text;
}

bool isSplittable(const Json& value) {
    return (value.is_object() || value.is_array()) && !value.empty();
}

const Json& lentOrOwn(std::string_view key, const Json& own, std::span<const CaptureLoan> loans) {
    for (const CaptureLoan& loan : loans) {
        if (loan.key == key) {
            return loan.value;
        }
    }
    return own;
}

} // namespace

std::string CaptureJsonCache::dump(const Json& value, std::span<const CaptureLoan> loans) {
    if (!value.is_object() || value.empty()) {
        m_root = Node();
        return diagnosticJson(value);
    }
    m_root.shape = Json::value_t::object;
    m_root.split = true;
    std::vector<Part> parts;
    parts.reserve(value.size());
    std::size_t hint = 0;
    std::size_t size = 2;
    for (auto it = value.begin(); it != value.end(); ++it) {
        Part* earlier = takeMatching(m_root.parts, it.key(), hint);
        parts.push_back(earlier ? std::move(*earlier) : Part{it.key(), false, {}, nullptr});
        Part& part = parts.back();
        part.taken = false;
        refreshMember(part, lentOrOwn(it.key(), it.value(), loans), 1);
        size += part.key->prefix.size() + part.node.text.size() + part.key->secretMember.size() + 1;
    }
    m_root.parts = std::move(parts);
    std::string text;
    text.reserve(size);
    writeParts(m_root, text);
    return text;
}

CaptureJsonCache::Part* CaptureJsonCache::takeMatching(std::vector<Part>& parts, const std::string& key,
                                                       std::size_t& hint) {
    // Members usually keep their places: look where the last one was found first.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        Part& candidate = parts[(hint + k) % parts.size()];
        if (!candidate.taken && candidate.name == key) {
            candidate.taken = true;
            hint = (hint + k + 1) % parts.size();
            return &candidate;
        }
    }
    return nullptr;
}

const CaptureJsonCache::KeyText& CaptureJsonCache::keyText(const std::string& key) {
    if (const auto found = m_keys.find(key); found != m_keys.end()) {
        return found->second;
    }
    KeyText text;
    text.prefix = Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) + ":";
    // Whether the key is a secret one is the redaction's decision: a secret key's member is
    // written the same whatever its value.
    Json probe = Json::object();
    probe[key] = nullptr;
    const std::string member = diagnosticJson(probe);
    if (member != "{" + text.prefix + "null}") {
        text.secretMember = member.substr(1, member.size() - 2);
        text.prefix.clear();
    }
    return m_keys.emplace(key, std::move(text)).first->second;
}

bool CaptureJsonCache::refreshMember(Part& part, const Json& value, std::size_t depth) {
    if (!part.key) {
        part.key = &keyText(part.name);
    }
    if (!part.key->secretMember.empty()) {
        // The value is never written, whatever it is.
        return false;
    }
    return refresh(part.node, value, depth);
}

bool CaptureJsonCache::refresh(Node& node, const Json& value, std::size_t depth) {
    if (depth < kSplitDepth && isSplittable(value)) {
        if (!node.split || node.shape != value.type()) {
            node = Node();
            node.split = true;
            node.shape = value.type();
        }
        if (!refreshParts(node, value, depth) && !node.text.empty()) {
            return false;
        }
        node.text.clear();
        writeParts(node, node.text);
        return true;
    }
    if (!node.split && node.shape == value.type() && sameJson(node.value, value, depth)) {
        return false;
    }
    node = Node();
    node.shape = value.type();
    node.value = comparableCopy(value);
    node.text = redactedText(value, depth);
    return true;
}

bool CaptureJsonCache::refreshParts(Node& node, const Json& value, std::size_t depth) {
    std::vector<Part> parts;
    parts.reserve(value.size());
    bool changed = value.size() != node.parts.size();
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            parts.push_back(i < node.parts.size() ? std::move(node.parts[i]) : Part());
            changed = refresh(parts.back().node, value[i], depth + 1) || changed;
        }
    } else {
        std::size_t hint = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            Part* earlier = takeMatching(node.parts, it.key(), hint);
            changed = changed || earlier != node.parts.data() + parts.size();
            parts.push_back(earlier ? std::move(*earlier) : Part{it.key(), false, {}, nullptr});
            parts.back().taken = false;
            changed = refreshMember(parts.back(), it.value(), depth + 1) || changed;
        }
    }
    node.parts = std::move(parts);
    return changed;
}

void CaptureJsonCache::writeParts(const Node& node, std::string& out) const {
    const bool object = node.shape == Json::value_t::object;
    char separator = object ? '{' : '[';
    for (const Part& part : node.parts) {
        out += separator;
        separator = ',';
        if (object && !part.key->secretMember.empty()) {
            out += part.key->secretMember;
            continue;
        }
        if (object) {
            out += part.key->prefix;
        }
        out += part.node.text;
    }
    out += object ? '}' : ']';
}

} // namespace kelvara
