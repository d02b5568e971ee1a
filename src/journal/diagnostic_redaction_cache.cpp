#include "journal/diagnostic_redaction.h"

#include "journal/diagnostic_redaction_detail.h"

#include <bit>
#include <cstdint>

namespace kelvara {
namespace {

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

/// The redacted text of a value standing `depth` containers deep in the object being written.
std::string redactedText(const Json& value, std::size_t depth) {
    std::string text;
    detail::RedactingWriter(text).write(value, depth);
    return text;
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
    detail::RedactingWriter writer(text);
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
    if (detail::isSecretName(key)) {
        // The value is never written, whatever it is.
        member.text = diagnosticJson(Json(detail::kRedacted));
        return member;
    }
    if (!value.is_array()) {
        if (earlier && !earlier->isArray && sameJson(earlier->value, value)) {
            member.value = std::move(earlier->value);
            member.text = std::move(earlier->text);
            return member;
        }
        member.value = comparableCopy(value);
        member.text = redactedText(value, 1);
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
        if (before && i < before->size() && sameJson((*before)[i].value, element, 1)) {
            member.elements.push_back(std::move((*earlier).elements[i]));
        } else {
            member.elements.push_back(Element{comparableCopy(element), redactedText(element, 2)});
        }
        member.text += member.elements.back().text;
    }
    member.text += ']';
    return member;
}

} // namespace kelvara
