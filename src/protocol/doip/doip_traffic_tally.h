#pragma once

#include <QtGlobal>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// Frames counted by type and, where the frame names one, source; a flood of ever new kinds is
/// counted together past the first few, so the text stays short.
class DoipFrameCounts {
public:
    void count(std::uint16_t type, std::optional<std::uint16_t> source);
    bool empty() const { return m_kindCount == 0 && m_otherKinds == 0; }
    /// "<verb> type=XXXX source=XXXX count=N" per kind, then "<verb> of other types and sources
    /// count=N", each passed to `add`.
    void describe(std::string_view verb, const std::function<void(const std::string&)>& add) const;
    void clear();

private:
    static constexpr std::size_t kKinds = 8;
    struct Kind {
        std::uint16_t type = 0;
        std::optional<std::uint16_t> source;
        std::uint64_t count = 0;
    };

    std::array<Kind, kKinds> m_kinds{};
    std::size_t m_kindCount = 0;
    std::uint64_t m_otherKinds = 0;
};

/// What the traffic log leaves out so that a flood of frames cannot flood the journal too: the
/// frames a wait ignored, counted by type and source, the alive checks answered after the first of
/// a period, and the chunks received once a read's budget of logged bytes is spent. The counts are
/// written as one line at the end of each wait, or once a second during a long one.
class DoipTrafficTally {
public:
    /// Bytes of received chunks logged one by one per read; the chunk that spends the budget is
    /// logged whole, later ones are only counted.
    static constexpr qsizetype kChunkBytesPerRead = 1024;
    static constexpr std::chrono::seconds kPeriod{1};

    /// A read starts at `now`: its chunk budget is whole again, and its first period begins.
    void startRead(std::chrono::microseconds now) {
        m_chunkBytesLeft = kChunkBytesPerRead;
        m_periodStart = now;
    }

    /// Whether a received chunk of `size` bytes is logged; false: it is counted instead.
    bool logsChunk(qsizetype size);

    void countIgnored(std::uint16_t type, std::optional<std::uint16_t> source);
    /// Whether this alive check is the period's first, logged in full; later ones are counted.
    bool countAliveCheck();

    /// Whether a period has passed since the last summary and there is something to say.
    bool due(std::chrono::microseconds now) const;
    /// The line saying what was left out since the last one (empty when nothing was); starts a new
    /// period at `now`.
    std::string takeSummary(std::chrono::microseconds now);

private:
    DoipFrameCounts m_ignored;
    std::uint64_t m_aliveChecks = 0;
    bool m_aliveCheckLogged = false;
    std::uint64_t m_chunks = 0;
    std::uint64_t m_chunkBytes = 0;
    qsizetype m_chunkBytesLeft = kChunkBytesPerRead;
    std::chrono::microseconds m_periodStart{0};
};

} // namespace kelvara
