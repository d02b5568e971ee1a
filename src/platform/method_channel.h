#pragma once

#include "core/error.h"

#include <QVariant>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace kelvara {

/// A coded refusal answered by a channel's handler. "ChannelError(<code>): <message>".
class ChannelError : public Error {
public:
    ChannelError(std::string code, std::string message);
    const std::string& code() const { return m_code; }
    const std::string& message() const { return m_message; }

private:
    std::string m_code;
    std::string m_message;
};

/// The handler does not know the method, or no handler serves the channel.
/// "ChannelNotImplemented: <channel>/<method>".
class ChannelNotImplemented : public Error {
public:
    ChannelNotImplemented(const std::string& channel, const std::string& method);
};

struct MethodCall {
    std::string method;
    QVariant argument; ///< invalid when the call has none
};

/// The one answer to a call. Copies share it and may answer from any thread; the first answer
/// wins and later ones are ignored. When the last copy goes unanswered the caller fails with a
/// StateError instead of waiting for ever.
class MethodReply {
public:
    void success(QVariant value = {}) const;
    void error(std::string code, std::string message) const;
    void notImplemented() const;
    bool isAnswered() const;

private:
    friend class MethodChannelRegistry;
    struct State;
    explicit MethodReply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

using MethodHandler = std::function<void(const MethodCall& call, const MethodReply& reply)>;

/// The in-process message transport between the host program and the application: a channel
/// name maps to one handler. Calls are made on the GUI thread, and handlers run there on a later
/// turn of the event loop, never inside the caller. A call still queued when the registry goes
/// answers not-implemented; one still queued when the application goes fails with a StateError.
class MethodChannelRegistry {
public:
    MethodChannelRegistry();
    MethodChannelRegistry(const MethodChannelRegistry&) = delete;
    MethodChannelRegistry& operator=(const MethodChannelRegistry&) = delete;

    /// The registry of this process, where the host registers its channels.
    static MethodChannelRegistry& shared();

    /// Serves a channel while it lives; move-only.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class MethodChannelRegistry;
        struct Table;
        Registration(std::weak_ptr<Table> table, std::string channel)
            : m_table(std::move(table)), m_channel(std::move(channel)) {}
        void release();
        std::weak_ptr<Table> m_table;
        std::string m_channel;
    };

    /// StateError when the channel is served already.
    [[nodiscard]] Registration registerHandler(std::string channel, MethodHandler handler);

    /// The handler's value; ChannelError, ChannelNotImplemented or StateError (no answer) otherwise.
    [[nodiscard]] QCoro::Task<QVariant> invoke(std::string channel, std::string method, QVariant argument);

private:
    std::shared_ptr<Registration::Table> m_table;
};

/// The calling end of one named channel.
class MethodChannel {
public:
    explicit MethodChannel(std::string name, MethodChannelRegistry& registry = MethodChannelRegistry::shared())
        : m_name(std::move(name)), m_registry(&registry) {}

    const std::string& name() const { return m_name; }

    [[nodiscard]] QCoro::Task<QVariant> invoke(std::string method, QVariant argument = {}) const {
        return m_registry->invoke(m_name, std::move(method), std::move(argument));
    }

private:
    std::string m_name;
    MethodChannelRegistry* m_registry;
};

} // namespace kelvara
