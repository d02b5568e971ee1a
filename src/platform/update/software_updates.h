#pragma once

// moc cannot parse the standard concepts header that these pull in.
#ifndef Q_MOC_RUN
#include "core/async.h"
#include "core/cancel_signal.h"
#include "core/clock.h"
#endif
#include "core/log_sink.h"
#include "platform/method_channel.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace kelvara {

/// The channel the host program serves for software updates.
inline constexpr char kSoftwareUpdatesChannel[] = "com.marrowind.kelvara/software_updates";

struct SoftwareUpdatesOptions {
    MethodChannelRegistry* registry{&MethodChannelRegistry::shared()};
    Clock* clock{&Clock::system()};
    /// The preference `software_updates_automatic`; none when absent.
    std::function<std::optional<bool>()> readAutomatic{};
    /// Stores the preference; the default stores it off the window's thread.
    std::function<QCoro::Task<>(bool)> writeAutomatic{};
    LogSink log{};
};

/// The application's side of the host's update channel: starts the update framework once, checks
/// automatically (silently, and only while no guarded operation runs), starts interactive checks,
/// and wraps user operations in host activities so that no update installs in the middle of a test
/// or report. Everything runs on the GUI thread; `changed` tells the account page to rebuild.
class SoftwareUpdates final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAutomaticPreference = "software_updates_automatic";
    static constexpr const char* kUnavailableText =
        "Update checking is unavailable. You can continue using Kelvara and try again later.";
    static constexpr const char* kCheckRefusedText =
        "Could not start the update check. Finish the current test or report, then try again.";
    static constexpr const char* kNotSavedText =
        "The update setting could not be saved. Free some disk space and try again.";
    static constexpr const char* kPreparingUpdateText =
        "The application is preparing an update. Please wait for it to reopen.";

    static constexpr std::chrono::seconds kFirstCheckDelay{30};
    static constexpr std::chrono::seconds kCheckInterval{3600};
    static constexpr std::chrono::seconds kSoonDelay{5};

    /// Empty preference functions read and write the program's preference store.
    explicit SoftwareUpdates(SoftwareUpdatesOptions options = {}, QObject* parent = nullptr);
    ~SoftwareUpdates() override;

    /// The one instance of the process, made on first use.
    static SoftwareUpdates& instance();
    void setLog(LogSink log) { m_log = std::move(log); }

    bool initialized() const { return m_initialized; }
    bool automatic() const { return m_automatic; }
    /// The last problem to show on the account page.
    const std::optional<std::string>& message() const { return m_message; }
    int activeOperations() const { return m_activeOperations; }

    /// Starts the host's framework once and schedules the first automatic check; a failure sets
    /// the unavailability message and a later `check` tries again.
    [[nodiscard]] QCoro::Task<> initialize();
    /// Asks the host for a check while no guarded operation runs; otherwise does nothing.
    [[nodiscard]] QCoro::Task<> check(bool silently = false);
    /// Runs `operation` inside a host activity, so no update installs meanwhile, and returns its
    /// result. The action fails before it starts when the host is installing an update.
    template <typename T>
    [[nodiscard]] QCoro::Task<T> protect(std::function<QCoro::Task<T>()> operation);
    /// Tells the host whether an unsaved test result exists (nothing before initialisation).
    [[nodiscard]] QCoro::Task<> setUnsavedTest(bool unsaved);
    /// Stores the preference and schedules the next automatic check in 5 s (none when off). When it
    /// cannot be stored, nothing changes and `message` says so. Once the store ends, an object gone
    /// meanwhile (its QPointer tested) is left alone.
    [[nodiscard]] QCoro::Task<> setAutomatic(bool automatic);

signals:
    void changed();

private:
    struct Activity {
        std::optional<std::int64_t> token;
        std::exception_ptr failure;
    };

    /// Counts the operation and asks the host for a token; never throws.
    [[nodiscard]] QCoro::Task<Activity> beginActivity();
    /// Returns the token and uncounts the operation; never throws, logs a failed return.
    [[nodiscard]] static QCoro::Task<> endActivity(QPointer<SoftwareUpdates> self, MethodChannel channel, LogSink log,
                                                   std::optional<std::int64_t> token);
    void schedule(std::chrono::milliseconds delay);
    [[nodiscard]] static QCoro::Task<> runTimer(QPointer<SoftwareUpdates> self, std::chrono::milliseconds delay,
                                                CancelSignal cancel);
    void log(const std::string& line) const;

    MethodChannel m_channel;
    Clock* m_clock;
    std::function<std::optional<bool>()> m_readAutomatic;
    std::function<QCoro::Task<>(bool)> m_writeAutomatic;
    LogSink m_log;
    bool m_initialized = false;
    bool m_automatic = true;
    std::optional<std::string> m_message;
    int m_activeOperations = 0;
    CancelSignal m_timer;
    std::optional<std::chrono::microseconds> m_lastCheck; ///< monotonic
};

template <typename T>
QCoro::Task<T> SoftwareUpdates::protect(std::function<QCoro::Task<T>()> operation) {
    if (!m_initialized) {
        auto unprotected = operation();
        co_return co_await std::move(unprotected);
    }
    // The activity ends even when this object is gone by then, so the host never keeps it open.
    const QPointer<SoftwareUpdates> self(this);
    const auto channel = m_channel;
    const auto logSink = m_log;
    auto beginning = beginActivity();
    const auto activity = co_await std::move(beginning);
    std::exception_ptr failure = activity.failure;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    if (!failure) {
        try {
            auto running = operation();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(running);
                result.emplace();
            } else {
                auto value = co_await std::move(running);
                result.emplace(std::move(value));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    auto ending = endActivity(self, channel, logSink, activity.token);
    co_await std::move(ending);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*result);
    }
}

} // namespace kelvara
