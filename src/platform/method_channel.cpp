#include "platform/method_channel.h"

#include "core/async.h"
#include "core/deferred.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <map>

namespace kelvara {

ChannelError::ChannelError(std::string code, std::string message)
    : Error(ErrorKind::channel, "ChannelError(" + code + "): " + message), m_code(std::move(code)),
      m_message(std::move(message)) {}

ChannelNotImplemented::ChannelNotImplemented(const std::string& channel, const std::string& method)
    : Error("ChannelNotImplemented: " + channel + "/" + method) {}

struct MethodReply::State {
    std::string channel;
    std::string method;
    Deferred<QVariant> outcome;
    std::atomic<bool> answered{false};

    /// Settles the caller's wait on the GUI thread, where it awaits, whichever thread answers.
    /// With no application left (a call still queued when it ended) no event loop will run the
    /// settling, so it happens here: the caller's coroutine ends instead of waiting for ever.
    void answer(std::function<void(Deferred<QVariant>&)> settle) {
        if (answered.exchange(true)) {
            return;
        }
        auto* gui = QCoreApplication::instance();
        if (!gui) {
            settle(outcome);
            return;
        }
        QMetaObject::invokeMethod(
            gui, [outcome = outcome, settle = std::move(settle)]() mutable { settle(outcome); }, Qt::QueuedConnection);
    }

    ~State() {
        answer([text = "Method channel " + channel + ": " + method + " got no reply."](Deferred<QVariant>& waiting) {
            waiting.reject(std::make_exception_ptr(StateError(text)));
        });
    }
};

void MethodReply::success(QVariant value) const {
    m_state->answer([value = std::move(value)](Deferred<QVariant>& outcome) { outcome.resolve(value); });
}

void MethodReply::error(std::string code, std::string message) const {
    m_state->answer([error = ChannelError(std::move(code), std::move(message))](Deferred<QVariant>& outcome) {
        outcome.reject(std::make_exception_ptr(error));
    });
}

void MethodReply::notImplemented() const {
    m_state->answer([error = ChannelNotImplemented(m_state->channel, m_state->method)](Deferred<QVariant>& outcome) {
        outcome.reject(std::make_exception_ptr(error));
    });
}

bool MethodReply::isAnswered() const {
    return m_state->answered.load();
}

struct MethodChannelRegistry::Registration::Table {
    std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> handlers;

    void dispatch(const std::string& channel, const MethodCall& call, const MethodReply& reply) const {
        const auto found = handlers.find(channel);
        if (found == handlers.end()) {
            reply.notImplemented();
            return;
        }
        const auto handler = found->second; // the handler may release its own registration
        try {
            (*handler)(call, reply);
        } catch (...) {
            // The unanswered reply fails the caller; the failure itself is logged as unhandled.
            reportUnhandledError(std::current_exception());
        }
    }
};

MethodChannelRegistry::MethodChannelRegistry() : m_table(std::make_shared<Registration::Table>()) {}

MethodChannelRegistry& MethodChannelRegistry::shared() {
    static MethodChannelRegistry registry;
    return registry;
}

MethodChannelRegistry::Registration::Registration(Registration&& other) noexcept
    : m_table(std::exchange(other.m_table, {})), m_channel(std::move(other.m_channel)) {}

MethodChannelRegistry::Registration& MethodChannelRegistry::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        m_table = std::exchange(other.m_table, {});
        m_channel = std::move(other.m_channel);
    }
    return *this;
}

MethodChannelRegistry::Registration::~Registration() {
    release();
}

void MethodChannelRegistry::Registration::release() {
    if (const auto table = m_table.lock()) {
        table->handlers.erase(m_channel);
    }
    m_table.reset();
}

MethodChannelRegistry::Registration MethodChannelRegistry::registerHandler(std::string channel, MethodHandler handler) {
    if (m_table->handlers.contains(channel)) {
        throw StateError("Method channel " + channel + " is served already.");
    }
    m_table->handlers.emplace(channel, std::make_shared<const MethodHandler>(std::move(handler)));
    return Registration(m_table, std::move(channel));
}

QCoro::Task<QVariant> MethodChannelRegistry::invoke(std::string channel, std::string method, QVariant argument) {
    auto* gui = QCoreApplication::instance();
    if (!gui) {
        throw StateError("Method channel " + channel + " needs a running application.");
    }
    auto state = std::make_shared<MethodReply::State>();
    state->channel = channel;
    state->method = method;
    const auto outcome = state->outcome;
    MethodCall call;
    call.method = std::move(method);
    call.argument = std::move(argument);
    QMetaObject::invokeMethod(
        gui,
        // Looked up when the call is handled, so a channel released in between answers not-implemented.
        [table = std::weak_ptr(m_table), channel = std::move(channel), call = std::move(call),
         reply = MethodReply(std::move(state))] {
            if (const auto live = table.lock()) {
                live->dispatch(channel, call, reply);
            } else {
                reply.notImplemented();
            }
        },
        Qt::QueuedConnection);
    co_return co_await outcome;
}

} // namespace kelvara
