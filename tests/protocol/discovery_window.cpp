/*
 * Runs a discovery on a ManualClock so that its reply window ends after a count of received
 * datagrams, not after a length of time. A counting log sink resolves ended at the Nth line that
 * contains " UDP RX ". resolveWhenSettled also resolves ended if the discovery settles first, for
 * example by failing. After the wait, the clock jumps past kMaxDoipTimeout, rounded up to
 * microseconds, which closes the window, and the discovery's own outcome is returned.
 */
#include "protocol/discovery_window.h"

#include "core/async.h"
#include "core/deferred.h"
#include "kit/manual_clock.h"
#include "protocol/doip/doip_connection_options.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace kelvara::test {

namespace {

QCoro::Task<> resolveWhenSettled(Deferred<std::vector<DoipVehicle>> outcome, Deferred<void> ended) {
    try {
        co_await outcome;
    } catch (...) {
        // The failure is the caller's to see, through `outcome`.
    }
    ended.resolve();
}

} // namespace

QCoro::Task<std::vector<DoipVehicle>> discoverUntilReceived(std::size_t datagrams, LogSink log,
                                                            DiscoveryOnClock start) {
    const auto clock = std::make_shared<ManualClock>();
    const auto received = std::make_shared<std::size_t>(0);
    Deferred<void> ended;
    LogSink counting = [log = std::move(log), received, datagrams, ended](const std::string& line) mutable {
        if (line.find(" UDP RX ") != std::string::npos && ++*received == datagrams) {
            ended.resolve();
        }
        if (log) {
            log(line);
        }
    };
    Deferred<std::vector<DoipVehicle>> outcome;
    (void)kelvara::detail::settleFrom(start(std::move(counting), *clock), outcome);
    (void)resolveWhenSettled(outcome, ended);
    if (datagrams > 0) {
        co_await ended;
    }
    clock->advance(std::chrono::ceil<std::chrono::microseconds>(kMaxDoipTimeout));
    co_return co_await outcome;
}

} // namespace kelvara::test
