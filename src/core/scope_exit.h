#pragma once

#include <utility>

namespace kelvara {

/// Runs `action` when the scope ends, however it ends: a return, an exception, or a coroutine's
/// frame destroyed while it waits. Constructed with parentheses, so that a coroutine body, where
/// braced initialisers are not written, can hold one.
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : m_action(std::move(action)) {}
    ~ScopeExit() { m_action(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action m_action;
};

} // namespace kelvara
