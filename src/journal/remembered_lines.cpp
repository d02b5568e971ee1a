#include "journal/remembered_lines.h"

#include <algorithm>

namespace kelvara {

std::string_view RememberedLines::push(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (const std::string_view part : parts) {
        length += part.size();
    }
    const std::size_t needed = length + 1;
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < needed) {
        const std::size_t capacity = std::max(kBlockBytes, needed);
        m_blocks.push_back(Block{std::make_shared_for_overwrite<char[]>(capacity), capacity, 0});
    }
    // Nothing below throws once the length is recorded; a failure before leaves at most an empty
    // block, which holds no line.
    m_lengths.push_back(length);
    Block& block = m_blocks.back();
    char* const line = block.bytes.get() + block.used;
    char* out = line;
    for (const std::string_view part : parts) {
        out = std::copy(part.begin(), part.end(), out);
    }
    *out = '\n';
    block.used += needed;
    while (m_lengths.size() > m_lineLimit) {
        dropOldest();
    }
    return {line, needed};
}

void RememberedLines::dropOldest() {
    m_start += m_lengths.front() + 1;
    m_lengths.pop_front();
    // The first block then starts with the oldest line again.
    while (!m_blocks.empty() && m_start == m_blocks.front().used) {
        m_blocks.pop_front();
        m_start = 0;
    }
}

void RememberedLines::clear() {
    m_blocks.clear();
    m_lengths.clear();
    m_start = 0;
}

std::deque<std::string> RememberedLines::lines() const {
    std::deque<std::string> lines;
    auto block = m_blocks.begin();
    std::size_t at = m_start;
    for (const std::size_t length : m_lengths) {
        while (at == block->used) {
            ++block;
            at = 0;
        }
        lines.emplace_back(block->bytes.get() + at, length);
        at += length + 1;
    }
    return lines;
}

RedactedText RememberedLines::joined() const {
    RedactedText text;
    if (m_lengths.empty()) {
        return text;
    }
    text.pieces.reserve(m_blocks.size());
    text.owners.reserve(m_blocks.size());
    std::size_t from = m_start;
    for (const Block& block : m_blocks) {
        if (block.used > from) {
            text.pieces.emplace_back(block.bytes.get() + from, block.used - from);
            text.owners.push_back(block.bytes);
        }
        from = 0;
    }
    text.pieces.back().remove_suffix(1); // the newest line's line feed
    return text;
}

} // namespace kelvara
