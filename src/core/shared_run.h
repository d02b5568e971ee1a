#pragma once

#include "core/deferred.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvara {

/// One run of some work that callers arriving together share: a call while a run is in flight
/// joins it and gets its result or its failure. Nothing is cached: the run is forgotten before
/// any of its callers resumes, so a call after it ended starts a new one. The run's state
/// outlives the owner of this object if the owner goes while it is in flight.
template <typename T = void>
class SharedRun {
public:
    SharedRun() : m_inFlight(std::make_shared<std::optional<Deferred<T>>>()) {}

    bool running() const { return m_inFlight->has_value(); }

    /// Joins the run in flight, or calls `start` and shares the run that it begins.
    [[nodiscard]] QCoro::Task<T> join(std::function<QCoro::Task<T>()> start) {
        const auto inFlight = m_inFlight;
        if (*inFlight) {
            const Deferred<T> running = **inFlight;
            if constexpr (std::is_void_v<T>) {
                co_await running;
                co_return;
            } else {
                co_return co_await running;
            }
        }
        Deferred<T> outcome;
        *inFlight = outcome;
        std::exception_ptr failure;
        try {
            auto run = start();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(run);
                inFlight->reset();
                outcome.resolve();
                co_return;
            } else {
                auto value = co_await std::move(run);
                inFlight->reset();
                outcome.resolve(value);
                co_return value;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        inFlight->reset();
        outcome.reject(failure);
        std::rethrow_exception(failure);
    }

private:
    std::shared_ptr<std::optional<Deferred<T>>> m_inFlight;
};

} // namespace kelvara
