#pragma once

// How redaction writes what it masks, shared by the text walk and the JSON documents: every rule
// gives stretches of the original text, they are merged, and the output is written once from the
// original, so every byte outside them stays as it is, in order.

#include "journal/diagnostic_redaction_detail.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::detail {

/// A stretch [begin, end) of a text to write as `quote`, `with`, `quote`.
struct RedactionMask {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view with;  ///< one of the rules' fixed texts
    std::string_view quote; ///< empty, or the quote the masked value stood between
};

/// The masks that the walk has found and not yet written, merged as they come: in order of their
/// starts and apart. A rule masks from its trigger on, but the walk may find a match that starts
/// earlier afterwards (a held secret in the name of an option whose value a rule has masked), so a
/// mask is written only once the walk has passed its end.
class PendingMasks {
public:
    /// Adds [begin, end): merged with every mask it overlaps or touches; the merged mask is written
    /// with the text of the one that starts first.
    void add(const RedactionMask& mask) {
        const auto startsAfter = [](std::size_t place, const RedactionMask& m) { return place < m.begin; };
        auto at = m_masks.end();
        if (!m_masks.empty() && m_masks.back().begin > mask.begin) {
            at = std::upper_bound(m_masks.begin(), m_masks.end(), mask.begin, startsAfter);
        }
        if (at != m_masks.begin() && std::prev(at)->end >= mask.begin) {
            --at;
            at->end = std::max(at->end, mask.end);
        } else {
            at = m_masks.insert(at, mask);
        }
        auto absorbed = std::next(at);
        while (absorbed != m_masks.end() && absorbed->begin <= at->end) {
            at->end = std::max(at->end, absorbed->end);
            ++absorbed;
        }
        m_masks.erase(std::next(at), absorbed);
    }

    /// Gives `take` the masks that end before `place`, in order: every mask found from here on
    /// starts at or after `place`, so none of them will change.
    template <typename Take>
    void takeEndingBefore(std::size_t place, Take&& take) {
        auto done = m_masks.begin();
        while (done != m_masks.end() && done->end < place) {
            take(*done);
            ++done;
        }
        m_masks.erase(m_masks.begin(), done);
    }

    template <typename Take>
    void takeAll(Take&& take) {
        takeEndingBefore(std::string_view::npos, take);
    }

private:
    std::vector<RedactionMask> m_masks; ///< by `begin`, apart
};

/// Writes a text with masks that come in order and apart: every byte outside them as it stands,
/// each mask's text in its place. Nothing is written before the first mask, and `output` keeps its
/// capacity.
class MaskedWriter {
public:
    MaskedWriter(std::string_view input, std::string& output, std::vector<MaskedStretch>* record = nullptr)
        : m_input(input), m_output(output), m_record(record) {}

    void write(const RedactionMask& mask) {
        if (!m_changed) {
            m_changed = true;
            m_output.clear();
            m_output.reserve(m_input.size() + 64);
        }
        m_output.append(m_input.substr(m_written, mask.begin - m_written));
        const std::size_t writtenBegin = m_output.size();
        m_output.append(mask.quote);
        m_output.append(mask.with);
        m_output.append(mask.quote);
        m_written = mask.end;
        if (m_record) {
            m_record->push_back({mask.begin, mask.end, writtenBegin, m_output.size()});
        }
    }

    /// Writes what is left; false, with `output` untouched, when nothing was masked.
    bool finish() {
        if (m_changed) {
            m_output.append(m_input.substr(m_written));
        }
        return m_changed;
    }

private:
    std::string_view m_input;
    std::string& m_output;
    std::vector<MaskedStretch>* m_record;
    std::size_t m_written = 0; ///< where the text not yet written starts
    bool m_changed = false;
};

/// Gives `take` the masks of a text that is no JSON document, in order and apart (the text walk).
void maskText(std::string_view text, const std::function<void(const RedactionMask&)>& take);

/// Whether `text` is one whole JSON object or array and nothing else.
bool isJsonDocument(std::string_view text);

/// Gives `take` the masks of a JSON document (`isJsonDocument`), in order and apart.
void maskJsonDocument(std::string_view text, const std::function<void(const RedactionMask&)>& take);

} // namespace kelvara::detail
