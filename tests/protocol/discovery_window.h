#pragma once

#include "core/clock.h"
#include "core/log_sink.h"
#include "protocol/doip/doip_records.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace kelvara::test {

/// Begins a discovery whose reply window runs on `clock`, logging to `log`.
using DiscoveryOnClock = std::function<QCoro::Task<std::vector<DoipVehicle>>(LogSink log, Clock& clock)>;

/// Runs the discovery that `start` begins on a clock of its own, and ends its reply window once the
/// client has received `datagrams` datagrams (0: as soon as its requests are out). A test's
/// responders answer at once, from its thread or its namespaces, so the window's length, which a
/// busy machine's scheduling can outlast, decides nothing. A discovery that ends before (cancelled,
/// failed) ends the wait with its outcome. Every line also goes to `log`.
[[nodiscard]] QCoro::Task<std::vector<DoipVehicle>> discoverUntilReceived(std::size_t datagrams, LogSink log,
                                                                          DiscoveryOnClock start);

} // namespace kelvara::test
