#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kelvara {

/// Where a component writes its log lines: a function of one text. The DoIP client, the worker
/// channel and the readout runner write only to the sink their creator passes in.
using LogSink = std::function<void(const std::string& line)>;

/// The most a sink that keeps lines keeps of one: it redacts each line whole and only then cuts
/// it to this many bytes. A writer therefore gives outside bytes whole and never cuts them itself:
/// a secret across a writer's cut would no longer be whole for the redaction to recognise, and its
/// start would stay readable. Room for 4 KiB of bytes in spaced hex, and for the longest line the
/// program writes of itself (a machine's network adapters).
inline constexpr std::size_t kLoggedLineBytes = 16 * 1024;

} // namespace kelvara
