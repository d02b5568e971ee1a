#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvara {

namespace detail {
/// Runs `work` on the next turn of the thread's Qt event loop (at once when there is none), so a
/// settled result never resumes a waiter from inside the code that settled it.
void postToEventLoop(std::function<void()> work);
} // namespace detail

/// A one-shot result that any number of coroutines can await: the first `resolve` or `reject`
/// wins and later ones are ignored. Copies share one state. Waiters resume on the event loop.
/// Not thread-safe: settle it on the thread of the event loop that runs its waiters.
template <typename T = void>
class Deferred {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool settled() const { return value.has_value() || error; }
    };

public:
    Deferred() : m_state(std::make_shared<State>()) {}

    /// Settles with a value built from `args` (nothing for Deferred<void>).
    template <typename... Args>
    bool resolve(Args&&... args) {
        if (m_state->settled()) {
            return false;
        }
        m_state->value.emplace(std::forward<Args>(args)...);
        wake();
        return true;
    }

    bool reject(std::exception_ptr error) {
        if (m_state->settled()) {
            return false;
        }
        m_state->error = std::move(error);
        wake();
        return true;
    }

    bool isSettled() const { return m_state->settled(); }

    /// The settled value, or the failure rethrown; only for a settled Deferred.
    T result() const { return Awaiter{m_state}.await_resume(); }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->settled(); }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume() {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                if constexpr (std::is_copy_constructible_v<T>) {
                    return *state->value;
                } else {
                    return std::move(*state->value);
                }
            }
        }
    };

    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    void wake() {
        auto waiters = std::exchange(m_state->waiters, {});
        for (auto waiter : waiters) {
            detail::postToEventLoop([waiter] { waiter.resume(); });
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace kelvara
