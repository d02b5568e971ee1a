#pragma once

// Header-only so that the support library need not link the platform library; test executables
// that include it link it through their own library.

#include "core/clock.h"
#include "core/deferred.h"
#include "core/text.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// The value of the request's header `name`, whatever the case of either, or "<absent>" if it
/// was not sent.
inline std::string headerOf(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (toLowerAscii(key) == toLowerAscii(name)) {
            return value;
        }
    }
    return "<absent>";
}

/// An injected HTTP client factory whose answers are scripted on a (manual) clock: each request
/// takes the next step, which answers or fails after `delay`, or never answers until its client
/// is closed. Every request and whether its client was closed are kept for assertions.
class ScriptedHttp {
public:
    struct Step {
        std::chrono::milliseconds delay{0};
        std::optional<HttpResponse> response{}; ///< none and no failure: never answers
        std::exception_ptr failure{};

        static Step answer(int status, std::string body, std::chrono::milliseconds after = {}) {
            return {after, HttpResponse{status, {}, QByteArray::fromStdString(body)}, {}};
        }
        template <typename E>
        static Step fail(E error, std::chrono::milliseconds after = {}) {
            return {after, std::nullopt, std::make_exception_ptr(std::move(error))};
        }
        static Step never() { return {}; }
    };

    struct Sent {
        HttpRequest request;
        std::chrono::microseconds at{};
        bool closed = false;
        std::optional<std::chrono::microseconds> closedAt{};
    };

    explicit ScriptedHttp(Clock& clock) : m_state(std::make_shared<State>(clock)) {}

    void enqueue(Step step) { m_state->queue.push_back(std::move(step)); }
    /// Used when the queue is empty; without one, a request never answers.
    void setHandler(std::function<Step(const HttpRequest&)> handler) { m_state->handler = std::move(handler); }

    HttpClientFactory factory() const {
        return [state = m_state]() -> std::shared_ptr<HttpClient> { return std::make_shared<Client>(state); };
    }

    const std::vector<Sent>& sent() const { return m_state->sent; }
    std::size_t clientsMade() const { return m_state->clientsMade; }

private:
    struct State {
        explicit State(Clock& c) : clock(c) {}
        Clock& clock;
        std::deque<Step> queue;
        std::function<Step(const HttpRequest&)> handler;
        std::vector<Sent> sent;
        std::size_t clientsMade = 0;
    };

    class Client final : public HttpClient {
    public:
        explicit Client(std::shared_ptr<State> state) : m_state(std::move(state)) { ++m_state->clientsMade; }

        QCoro::Task<HttpResponse> send(HttpRequest request) override {
            if (m_closed) {
                throw HttpClientError("Request aborted.");
            }
            Step step;
            if (!m_state->queue.empty()) {
                step = std::move(m_state->queue.front());
                m_state->queue.pop_front();
            } else if (m_state->handler) {
                step = m_state->handler(request);
            }
            m_index = m_state->sent.size();
            m_state->sent.push_back({request, m_state->clock.monotonicNow()});
            return play(m_state, m_stop, m_outcome, std::move(step));
        }

        void close() override {
            if (m_closed) {
                return;
            }
            m_closed = true;
            if (m_index) {
                auto& sent = m_state->sent[*m_index];
                sent.closed = true;
                sent.closedAt = m_state->clock.monotonicNow();
            }
            m_stop.fire();
            m_outcome.reject(std::make_exception_ptr(HttpClientError("Request aborted.")));
        }

    private:
        static QCoro::Task<HttpResponse> play(std::shared_ptr<State> state, CancelSignal stop,
                                              Deferred<HttpResponse> outcome, Step step) {
            if (step.response || step.failure) {
                (void)settleLater(state, stop, outcome, std::move(step));
            }
            co_return co_await outcome;
        }

        static QCoro::Task<> settleLater(std::shared_ptr<State> state, CancelSignal stop,
                                         Deferred<HttpResponse> outcome, Step step) {
            if (step.delay.count() > 0) {
                auto sleeping = state->clock.sleep(step.delay, stop);
                const bool due = co_await std::move(sleeping);
                if (!due) {
                    co_return;
                }
            }
            if (step.failure) {
                outcome.reject(step.failure);
            } else {
                outcome.resolve(*step.response);
            }
        }

        std::shared_ptr<State> m_state;
        CancelSignal m_stop;
        Deferred<HttpResponse> m_outcome;
        std::optional<std::size_t> m_index;
        bool m_closed = false;
    };

    std::shared_ptr<State> m_state;
};

} // namespace kelvara::test
