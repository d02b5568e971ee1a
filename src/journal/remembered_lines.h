#pragma once

#include "journal/diagnostic_redaction.h"

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace kelvara {

/// The logger's last lines, kept joined by line feeds in a few large blocks, so that the context
/// of a new journal is lent to its trace as a handful of pieces instead of being joined or copied
/// at every test start. Not locked: its owner serialises every call.
class RememberedLines {
public:
    /// Bytes per block; a line longer than this gets a block of its own size.
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    explicit RememberedLines(std::size_t lineLimit) : m_lineLimit(lineLimit) {}
    // A copy would write its next lines into the blocks it shares with the original.
    RememberedLines(const RememberedLines&) = delete;
    RememberedLines& operator=(const RememberedLines&) = delete;

    /// Adds the line made of `parts` and drops the oldest lines beyond the limit; returns the
    /// line as stored, with its line feed, valid until the line is dropped.
    std::string_view push(std::initializer_list<std::string_view> parts);
    void clear();
    std::size_t size() const { return m_lengths.size(); }

    std::deque<std::string> lines() const;
    /// The lines joined by line feeds, lent as pieces. Bytes once written are never changed and
    /// later lines are written after them, so the pieces stay valid and unchanged while the text
    /// lives, whatever the owner does meanwhile.
    RedactedText joined() const;

private:
    struct Block {
        std::shared_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    void dropOldest();

    std::size_t m_lineLimit;
    /// Each line followed by its line feed; a line never spans two blocks.
    std::deque<Block> m_blocks;
    /// Where the oldest line starts in the first block.
    std::size_t m_start = 0;
    /// The length of each line, oldest first, without its line feed.
    std::deque<std::size_t> m_lengths;
};

} // namespace kelvara
