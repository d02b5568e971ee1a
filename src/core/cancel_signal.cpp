#include "core/cancel_signal.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kelvara {

namespace detail {
void postToEventLoop(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
} // namespace detail

struct CancelSignal::Subscription::Shared {
    bool fired = false;
    int nextId = 1;
    std::map<int, std::function<void()>> callbacks;
    Deferred<> done;
};

CancelSignal::Subscription::Subscription(Subscription&& other) noexcept
    : m_shared(std::move(other.m_shared)), m_id(std::exchange(other.m_id, 0)) {}

CancelSignal::Subscription& CancelSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        if (auto shared = m_shared.lock()) {
            shared->callbacks.erase(m_id);
        }
        m_shared = std::move(other.m_shared);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancelSignal::Subscription::~Subscription() {
    if (auto shared = m_shared.lock()) {
        shared->callbacks.erase(m_id);
    }
}

CancelSignal::CancelSignal() : m_shared(std::make_shared<Subscription::Shared>()) {}

void CancelSignal::fire() {
    if (m_shared->fired) {
        return;
    }
    m_shared->fired = true;
    // Keep the state alive even if a callback drops the last signal copy.
    const auto shared = m_shared;
    while (!shared->callbacks.empty()) {
        auto callback = std::move(shared->callbacks.begin()->second);
        shared->callbacks.erase(shared->callbacks.begin());
        callback();
    }
    shared->done.resolve();
}

bool CancelSignal::isFired() const {
    return m_shared->fired;
}

CancelSignal::Subscription CancelSignal::onFire(std::function<void()> callback) const {
    if (m_shared->fired) {
        callback();
        return {};
    }
    const int id = m_shared->nextId++;
    m_shared->callbacks.emplace(id, std::move(callback));
    return Subscription(m_shared, id);
}

Deferred<>::Awaiter CancelSignal::operator co_await() const {
    return m_shared->done.operator co_await();
}

} // namespace kelvara
