#pragma once

#include "core/deferred.h"

#include <functional>
#include <map>
#include <memory>

namespace kelvara {

/// A one-shot, idempotent cancellation that carries nothing. Copies share one state, so the
/// party that cancels and every party that waits hold the same signal.
class CancelSignal {
public:
    CancelSignal();

    /// Fires the signal once: callbacks run at once, in the order they subscribed; awaiting
    /// coroutines resume on the event loop. Later calls do nothing.
    void fire();
    bool isFired() const;

    /// Removes its callback when destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        friend class CancelSignal;
        struct Shared;
        Subscription(std::weak_ptr<Shared> shared, int id) : m_shared(std::move(shared)), m_id(id) {}
        std::weak_ptr<Shared> m_shared;
        int m_id = 0;
    };

    /// Runs `callback` once when the signal fires, or at once when it has fired already.
    [[nodiscard]] Subscription onFire(std::function<void()> callback) const;

    Deferred<>::Awaiter operator co_await() const;

private:
    std::shared_ptr<Subscription::Shared> m_shared;
};

} // namespace kelvara
