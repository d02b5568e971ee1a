#include "protocol/doip/doip_traffic_tally.h"

#include "core/hex.h"

namespace kelvara {

bool DoipTrafficTally::logsChunk(qsizetype size) {
    if (m_chunkBytesLeft <= 0) {
        ++m_chunks;
        m_chunkBytes += static_cast<std::uint64_t>(size);
        return false;
    }
    m_chunkBytesLeft -= size;
    return true;
}

void DoipFrameCounts::count(std::uint16_t type, std::optional<std::uint16_t> source) {
    for (std::size_t i = 0; i < m_kindCount; ++i) {
        if (m_kinds[i].type == type && m_kinds[i].source == source) {
            ++m_kinds[i].count;
            return;
        }
    }
    if (m_kindCount == kKinds) {
        ++m_otherKinds;
        return;
    }
    m_kinds[m_kindCount++] = Kind{type, source, 1};
}

void DoipFrameCounts::describe(std::string_view verb, const std::function<void(const std::string&)>& add) const {
    const std::string lead(verb);
    for (std::size_t i = 0; i < m_kindCount; ++i) {
        const Kind& kind = m_kinds[i];
        add(lead + " type=" + hex16(kind.type) + (kind.source ? " source=" + hex16(*kind.source) : std::string()) +
            " count=" + std::to_string(kind.count));
    }
    if (m_otherKinds > 0) {
        add(lead + " of other types and sources count=" + std::to_string(m_otherKinds));
    }
}

void DoipFrameCounts::clear() {
    m_kindCount = 0;
    m_otherKinds = 0;
}

void DoipTrafficTally::countIgnored(std::uint16_t type, std::optional<std::uint16_t> source) {
    m_ignored.count(type, source);
}

bool DoipTrafficTally::countAliveCheck() {
    if (!m_aliveCheckLogged) {
        m_aliveCheckLogged = true;
        return true;
    }
    ++m_aliveChecks;
    return false;
}

bool DoipTrafficTally::due(std::chrono::microseconds now) const {
    const bool counted = !m_ignored.empty() || m_aliveChecks > 0 || m_chunks > 0;
    return counted && now - m_periodStart >= kPeriod;
}

std::string DoipTrafficTally::takeSummary(std::chrono::microseconds now) {
    std::string line;
    const auto add = [&line](const std::string& part) {
        line += line.empty() ? "Not logged one by one:" : ";";
        line += ' ';
        line += part;
    };
    m_ignored.describe("ignored", add);
    if (m_aliveChecks > 0) {
        add("alive checks answered count=" + std::to_string(m_aliveChecks));
    }
    if (m_chunks > 0) {
        add("received chunks not written out count=" + std::to_string(m_chunks) +
            " bytes=" + std::to_string(m_chunkBytes));
    }
    if (!line.empty()) {
        line += '.';
    }
    m_ignored.clear();
    m_aliveChecks = 0;
    m_aliveCheckLogged = false;
    m_chunks = 0;
    m_chunkBytes = 0;
    m_periodStart = now;
    return line;
}

} // namespace kelvara
