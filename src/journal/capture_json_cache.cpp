#include "journal/capture_json_cache.h"

#include "core/held_secrets.h"
#include "journal/diagnostic_redaction.h"
#include "journal/diagnostic_redaction_detail.h"

#include <algorithm>
#include <cstdint>

namespace kelvara {
namespace {

/// Values this deep and deeper are written whole: a response record is one piece of the capture.
constexpr std::size_t kSplitDepth = 2;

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

const CaptureLoan* loanOf(std::string_view key, std::span<const CaptureLoan> loans) {
    for (const CaptureLoan& loan : loans) {
        if (loan.key == key) {
            return &loan;
        }
    }
    return nullptr;
}

} // namespace

std::string CaptureJsonCache::dump(const Json& value, std::span<const CaptureLoan> loans) {
    if (const std::uint64_t generation = heldSecretGeneration(); generation != m_generation) {
        m_root = Node();
        m_keys.clear();
        m_generation = generation;
    }
    if (!value.is_object() || value.empty()) {
        m_root = Node();
        return diagnosticJson(value);
    }
    m_root.shape = Json::value_t::object;
    m_root.split = true;
    alignParts(m_root.parts, value);
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        const CaptureLoan* loan = loanOf(it.key(), loans);
        if (loan && loan->textsGeneration != m_generation) {
            // Its texts may hold a secret registered since they were made: the values are redacted.
            const CaptureLoan valueOnly{loan->key, loan->value, loan->unchangedLeading};
            refreshMember(m_root.parts[i], valueOnly.value, 1, &valueOnly);
            continue;
        }
        refreshMember(m_root.parts[i], loan ? loan->value : it.value(), 1, loan);
    }
    std::string text;
    text.reserve(m_lastSize);
    writeParts(m_root, text);
    m_lastSize = text.size();
    return text;
}

bool CaptureJsonCache::alignParts(std::vector<Part>& parts, const Json& object) {
    if (parts.size() == object.size()) {
        std::size_t i = 0;
        auto member = object.begin();
        while (member != object.end() && parts[i].name == member.key()) {
            ++member;
            ++i;
        }
        if (member == object.end()) {
            return true;
        }
    }
    std::vector<Part> aligned;
    aligned.reserve(object.size());
    std::size_t hint = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        Part* earlier = takeMatching(parts, it.key(), hint);
        aligned.push_back(earlier ? std::move(*earlier) : Part{it.key(), false, {}, nullptr});
        aligned.back().taken = false;
    }
    parts = std::move(aligned);
    return false;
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

std::string CaptureJsonCache::memberText(const Json& value) {
    return redactedText(value, 1);
}

std::shared_ptr<const CaptureJsonCache::KeyText> CaptureJsonCache::keyText(const std::string& key) {
    if (auto shared = detail::sharedKeyText(key)) {
        return shared;
    }
    if (const auto found = m_keys.find(key); found != m_keys.end()) {
        return found->second;
    }
    return m_keys.emplace(key, std::make_shared<const KeyText>(detail::makeKeyText(key))).first->second;
}

void CaptureJsonCache::refreshMember(Part& part, const Json& value, std::size_t depth, const CaptureLoan* loan) {
    if (!part.key) {
        part.key = keyText(part.name);
    }
    if (part.key->secret) {
        return;
    }
    if (loan && loan->text) {
        // Nothing kept to compare with: a later write without the text makes the value afresh.
        takeText(part.node, value, {});
        part.node.lentText = loan->text;
        return;
    }
    refresh(part.node, value, depth, loan);
}

void CaptureJsonCache::refresh(Node& node, const Json& value, std::size_t depth, const CaptureLoan* loan) {
    if (depth < kSplitDepth && isSplittable(value)) {
        if (!node.split || node.shape != value.type()) {
            node = Node();
            node.split = true;
            node.shape = value.type();
        }
        // A promise about the elements holds only against parts made from the same loan.
        const std::size_t unchanged = loan && node.lent ? loan->unchangedLeading : 0;
        refreshParts(node, value, depth, unchanged, loan ? loan->elementTexts : std::span<const std::string>());
        node.lent = loan != nullptr;
        return;
    }
    if (!node.split && node.shape == value.type() && identicalJson(node.value, value, depth)) {
        return;
    }
    node = Node();
    node.shape = value.type();
    node.value = comparableCopy(value);
    node.text = redactedText(value, depth);
}

void CaptureJsonCache::takeText(Node& node, const Json& value, const std::string& text) {
    node = Node();
    node.shape = value.type();
    node.value = Json(Json::value_t::discarded);
    node.text = text;
}

void CaptureJsonCache::refreshParts(Node& node, const Json& value, std::size_t depth, std::size_t unchanged,
                                    std::span<const std::string> elementTexts) {
    if (value.is_array()) {
        const std::size_t kept = std::min({unchanged, node.parts.size(), value.size()});
        node.parts.resize(value.size());
        for (std::size_t i = kept; i < value.size(); ++i) {
            // The owner's text stands at depth 0: the same here unless the element reaches the
            // depth at which values are replaced.
            const bool textFits = i < elementTexts.size() && !elementTexts[i].empty() &&
                                  jsonValueNestsWithin(value[i], kJsonMaxDepth - (depth + 1));
            if (textFits) {
                takeText(node.parts[i].node, value[i], elementTexts[i]);
            } else {
                refresh(node.parts[i].node, value[i], depth + 1);
            }
        }
        return;
    }
    // Vouched for only while every key stands in the same place as before.
    const bool inPlace = alignParts(node.parts, value);
    const std::size_t kept = inPlace ? std::min(unchanged, value.size()) : 0;
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        if (i >= kept) {
            refreshMember(node.parts[i], it.value(), depth + 1);
        }
    }
}

void CaptureJsonCache::write(const Node& node, std::string& out) {
    if (node.split) {
        writeParts(node, out);
    } else {
        out += node.lentText ? *node.lentText : node.text;
    }
}

void CaptureJsonCache::writeParts(const Node& node, std::string& out) {
    const bool object = node.shape == Json::value_t::object;
    char separator = object ? '{' : '[';
    detail::DistinctKeys keys;
    for (std::size_t i = 0; i < node.parts.size(); ++i) {
        const Part& part = node.parts[i];
        out += separator;
        separator = ',';
        if (!object) {
            write(part.node, out);
            continue;
        }
        const std::string_view key = keys.next(part.key->redacted, part.key->changed, [&] {
            std::vector<std::string> earlier;
            for (std::size_t k = 0; k < i; ++k) {
                earlier.push_back(node.parts[k].key->redacted);
            }
            return earlier;
        });
        if (key == part.key->redacted) {
            out += part.key->prefix;
        } else {
            detail::RedactingWriter(out).writeKeyAsIs(key);
        }
        if (part.key->secret) {
            out += '"';
            out += detail::kRedacted;
            out += '"';
        } else {
            write(part.node, out);
        }
    }
    out += object ? '}' : ']';
}

} // namespace kelvara
