#pragma once

#include <functional>
#include <string>

namespace kelvara {

/// Where a component writes its log lines: a function of one text. The DoIP client, the worker
/// channel and the readout runner write only to the sink their creator passes in.
using LogSink = std::function<void(const std::string& line)>;

} // namespace kelvara
