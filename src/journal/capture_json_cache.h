#pragma once

#include "core/json.h"
#include "journal/diagnostic_redaction_detail.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvara {

/// A member of a capture that its owner keeps itself and lends to every write: its text is made
/// from the owner's value as it is at that moment, without a copy of the whole value.
struct CaptureLoan {
    std::string_view key;
    const Json& value;
    /// For an array or object that its owner mostly leaves alone or appends to: how many leading
    /// elements or members are, as the owner vouches, the very values (and keys) lent at the
    /// previous write of this key. They are not compared again, so a write does not grow with
    /// what was written before.
    std::size_t unchangedLeading = 0;
    /// The value's `memberText`, when its owner keeps that too: written as it is, nothing compared.
    const std::string* text = nullptr;
    /// For an array: the `diagnosticJson` of its leading elements, where its owner made that
    /// already (an empty text where it did not). A new element is written from its text instead
    /// of being redacted again, unless it nests so deep that its text in the capture differs.
    std::span<const std::string> elementTexts = {};
    /// `heldSecretGeneration()` when `text` and `elementTexts` were made: texts made before a
    /// secret was registered since are not used.
    std::uint64_t textsGeneration = 0;
};

/// `diagnosticJson` of an object that is written again and again as it grows (a capture). The
/// text of every member, and of every element or member of a member that is an array or an
/// object, is kept with a copy of the value it was made from and reused while that value is the
/// same in type and bytes, so only what changed is redacted again; the kept pieces are joined
/// anew at every call. The members in `loans` take the place of the object's own members of
/// those keys (each key must be a member of the object; its own value is ignored). The result is
/// always exactly `diagnosticJson` of the object with the loans in place, as long as the loans'
/// `unchangedLeading` are true. Once a secret is registered, nothing kept from before is written
/// again: the whole object is redacted anew.
class CaptureJsonCache {
public:
    std::string dump(const Json& value, std::span<const CaptureLoan> loans = {});
    /// The text written for `value` as a member of the object.
    static std::string memberText(const Json& value);

private:
    struct Part;
    using KeyText = detail::KeyText;
    /// A value's text, made whole from a copy of the value, or written from its parts (`split`).
    struct Node {
        Json::value_t shape = Json::value_t::discarded;
        bool split = false;
        bool lent = false;                     ///< the parts were made from a loan
        const std::string* lentText = nullptr; ///< the loan's own text, written instead of `text`
        Json value;
        std::string text;
        std::vector<Part> parts;
    };
    /// A member of an object (`name`) or an element of an array.
    struct Part {
        std::string name;
        bool taken = false;
        Node node;
        std::shared_ptr<const KeyText> key;
    };

    /// Brings `node` up to date with `value`, lent by `loan` when not null.
    void refresh(Node& node, const Json& value, std::size_t depth, const CaptureLoan* loan = nullptr);
    void refreshParts(Node& node, const Json& value, std::size_t depth, std::size_t unchanged,
                      std::span<const std::string> elementTexts);
    /// `node` written from `text`, the value's text made by its owner; nothing kept to compare.
    static void takeText(Node& node, const Json& value, const std::string& text);
    void refreshMember(Part& part, const Json& value, std::size_t depth, const CaptureLoan* loan = nullptr);
    static void write(const Node& node, std::string& out);
    static void writeParts(const Node& node, std::string& out);
    /// The key's text, made once per process for the keys that every capture repeats.
    std::shared_ptr<const KeyText> keyText(const std::string& key);
    static Part* takeMatching(std::vector<Part>& parts, const std::string& key, std::size_t& hint);
    /// Puts `parts` in the order of `object`'s members, taking the part of each key that has one
    /// and a new one for the others; true when every key stood in its place already.
    static bool alignParts(std::vector<Part>& parts, const Json& object);

    Node m_root;
    std::size_t m_lastSize = 0;
    /// Keys this cache met once the process-wide store was full.
    std::unordered_map<std::string, std::shared_ptr<const KeyText>> m_keys;
    /// `heldSecretGeneration()` when what is kept was made.
    std::uint64_t m_generation = 0;
};

} // namespace kelvara
