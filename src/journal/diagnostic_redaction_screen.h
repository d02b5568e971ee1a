#pragma once

// The screen of text redaction's walk: the places of a text where a trigger of any rule may start,
// found for 64 bytes at once. Shared by the text scanners and the tests that hold its processor
// paths to the same answers; not for use outside them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvara::detail {

/// How many bytes after a place the screen reads: "Bearer" is screened by its first and last letter.
inline constexpr std::size_t kTriggerScreenReach = 5;

/// The bytes a block screen reads: 64 places and `kTriggerScreenReach` more.
inline constexpr std::size_t kTriggerScreenRead = 64 + kTriggerScreenReach;

/// The places among the 64 bytes from `at` of `text` (fewer at its end) where a trigger may start,
/// one bit a byte, through the fastest block screen this processor runs. Every rule's trigger is
/// screened in this one pass over the text, where a search for each would read it once a rule;
/// what it lets through that is no trigger, the rule's own first look turns away.
std::uint64_t triggerCandidates(std::string_view text, std::size_t at);

/// The block screens, one per processor path, each reading `kTriggerScreenRead` bytes from `bytes`
/// and giving the same mask for every input. The portable one, a byte at a time, says what the
/// screen is: a trigger's first byte ("<" too, which shares a test with "=", ">" and "?"), two of
/// them for the triggers whose first byte is common in a log, and for a web token only its "J",
/// rare in a log.
std::uint64_t triggerCandidatesPortable(const char* bytes);
#if defined(__SSE2__)
std::uint64_t triggerCandidatesSse2(const char* bytes);
/// Only where `processorRunsAvx2()`.
__attribute__((target("avx2"))) std::uint64_t triggerCandidatesAvx2(const char* bytes);
#endif

} // namespace kelvara::detail
