/*
 * Connects the application to the host's software-updates channel, all on the GUI thread.
 * initialize starts the framework once and reads the automatic preference. check asks for an
 * interactive or silent check. protect wraps user operations between beginActivity and
 * endActivity, and m_activeOperations counts the activities still open. Automatic checks are held
 * back while that count is nonzero. schedule and runTimer form a chain of detached timer tasks,
 * and each schedule fires m_timer to cancel the previous sleep before arming a new one.
 */
#include "platform/update/software_updates.h"

#include "core/preference_store.h"

namespace kelvara {
namespace {

std::optional<bool> readAutomaticPreference() {
    // None when the flag was never stored; initialize then treats automatic checking as on.
    return PreferenceStore::program().flag(SoftwareUpdates::kAutomaticPreference);
}

QCoro::Task<> writeAutomaticPreference(bool automatic) {
    return PreferenceStore::program().setFlagInBackground(SoftwareUpdates::kAutomaticPreference, automatic);
}

/// The host's activity id: a 32- or 64-bit integer, none for anything else.
std::optional<std::int64_t> activityToken(const QVariant& reply) {
    // Any other reply type gives none, which beginActivity treats as the host refusing because an
    // update is installing.
    const auto type = reply.typeId();
    if (type == QMetaType::LongLong || type == QMetaType::Int) {
        return reply.toLongLong();
    }
    return std::nullopt;
}

} // namespace

SoftwareUpdates::SoftwareUpdates(SoftwareUpdatesOptions options, QObject* parent)
    : QObject(parent), m_channel(kSoftwareUpdatesChannel, *options.registry), m_clock(options.clock),
      m_readAutomatic(options.readAutomatic ? std::move(options.readAutomatic) : readAutomaticPreference),
      m_writeAutomatic(options.writeAutomatic ? std::move(options.writeAutomatic) : writeAutomaticPreference),
      m_log(std::move(options.log)) {}

SoftwareUpdates::~SoftwareUpdates() {
    // Firing the signal ends a pending runTimer sleep as not due, so that task returns without
    // touching this object.
    m_timer.fire();
}

SoftwareUpdates& SoftwareUpdates::instance() {
    // Lives as long as the process: it ends without any shutdown call.
    static auto* updates = new SoftwareUpdates();
    return *updates;
}

void SoftwareUpdates::log(const std::string& line) const {
    if (m_log) {
        m_log(line);
    }
}

QCoro::Task<> SoftwareUpdates::initialize() {
    if (m_initialized) {
        co_return;
    }
    // The object may be destroyed while the invoke is awaited; every later step tests this pointer
    // before touching a member.
    const QPointer<SoftwareUpdates> self(this);
    std::exception_ptr failure;
    try {
        auto invokeTask = m_channel.invoke("initialize");
        co_await std::move(invokeTask);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    std::optional<bool> automatic;
    try {
        // The preference is read only after the host accepted initialize, and a throwing reader
        // counts as a failure too. On failure m_initialized stays false, so the next check
        // retries.
        if (!failure) {
            automatic = m_readAutomatic();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log("Software updates unavailable: " + errorText(failure));
        m_message = kUnavailableText;
    } else {
        m_automatic = automatic.value_or(true);
        m_initialized = true;
        schedule(kFirstCheckDelay);
    }
    emit changed();
}

QCoro::Task<> SoftwareUpdates::check(bool silently) {
    const QPointer<SoftwareUpdates> self(this);
    if (!m_initialized) {
        auto initializeTask = initialize();
        co_await std::move(initializeTask);
        if (!self) {
            co_return;
        }
    }
    // initialize may have failed, or an activity may have opened while it was awaited; either way
    // no check is requested.
    if (!m_initialized || m_activeOperations != 0) {
        co_return;
    }
    bool accepted = false;
    try {
        auto invokeTask = m_channel.invoke(silently ? "checkSilently" : "check");
        co_await std::move(invokeTask);
        accepted = true;
    } catch (...) {
        log("Update check refused: " + errorText(std::current_exception()));
    }
    if (!self) {
        co_return;
    }
    if (accepted) {
        // Monotonic time of the last accepted check, which endActivity uses to decide whether to
        // schedule another soon.
        m_lastCheck = m_clock->monotonicNow();
        m_message.reset();
    } else if (!silently) {
        m_message = kCheckRefusedText;
    }
    emit changed();
}

QCoro::Task<> SoftwareUpdates::setUnsavedTest(bool unsaved) {
    if (!m_initialized) {
        co_return;
    }
    // A refused invoke is not caught here; its error reaches the caller.
    auto invokeTask = m_channel.invoke("setUnsavedTest", QVariant(unsaved));
    co_await std::move(invokeTask);
}

QCoro::Task<> SoftwareUpdates::setAutomatic(bool automatic) {
    const QPointer<SoftwareUpdates> self(this);
    auto saving = m_writeAutomatic(automatic);
    auto ending = settled(std::move(saving));
    const Settled<void> saved = co_await std::move(ending);
    if (!self) {
        co_return;
    }
    try {
        saved.rethrowFailure();
    } catch (const Error& error) {
        // The choice shown stays the one that is saved, and the page says why it did not change.
        log(std::string("Update preference not saved: ") + error.what());
        m_message = kNotSavedText;
        emit changed();
        co_return;
    }
    // Only this method's own message is cleared, so an unavailability or refusal message stays.
    if (m_message == kNotSavedText) {
        m_message.reset();
    }
    m_automatic = automatic;
    // With automatic off, schedule only cancels the pending timer.
    schedule(kSoonDelay);
    emit changed();
}

QCoro::Task<SoftwareUpdates::Activity> SoftwareUpdates::beginActivity() {
    // The operation is counted before the host answers, so automatic checks already wait during
    // this call. endActivity, which protect always calls afterwards, undoes the count even without
    // a token.
    ++m_activeOperations;
    Activity activity;
    try {
        auto invokeTask = m_channel.invoke("beginActivity");
        const auto reply = co_await std::move(invokeTask);
        activity.token = activityToken(reply);
        // A zero or negative id counts as a refusal, the same as the host reporting an update
        // installing.
        if (!activity.token || *activity.token <= 0) {
            activity.failure = std::make_exception_ptr(StateError(kPreparingUpdateText, ErrorReason::updateInstalling));
        }
    } catch (const ChannelError& error) {
        // The customer messages know the refusal by its reason, not by the host's code.
        activity.failure = error.code() == "update_installing"
                               ? std::make_exception_ptr(
                                     StateError(kPreparingUpdateText, ErrorReason::updateInstalling))
                               : std::current_exception();
    } catch (...) {
        activity.failure = std::current_exception();
    }
    co_return activity;
}

QCoro::Task<> SoftwareUpdates::endActivity(QPointer<SoftwareUpdates> self, MethodChannel channel, LogSink logSink,
                                           std::optional<std::int64_t> token) {
    if (token) {
        try {
            auto invokeTask = channel.invoke("endActivity", QVariant::fromValue<qint64>(*token));
            co_await std::move(invokeTask);
        } catch (...) {
            // The operation's own outcome stands: a finished report must not look failed.
            if (logSink) {
                logSink("Ending update activity " + std::to_string(*token) +
                        " failed: " + errorText(std::current_exception()));
            }
        }
    }
    if (!self) {
        co_return;
    }
    --self->m_activeOperations;
    // For example, a check 50 minutes ago is recent (under 3600 s), so nothing is scheduled. After
    // 70 minutes, the last activity's end schedules a check in 5 s.
    const bool checkedRecently = self->m_lastCheck &&
                                 self->m_clock->monotonicNow() - *self->m_lastCheck < kCheckInterval;
    if (self->m_activeOperations == 0 && !checkedRecently) {
        self->schedule(kSoonDelay);
    }
}

void SoftwareUpdates::schedule(std::chrono::milliseconds delay) {
    m_timer.fire();
    // When off or uninitialized, the timer is only cancelled.
    if (m_automatic && m_initialized) {
        m_timer = CancelSignal();
        detach(runTimer(QPointer<SoftwareUpdates>(this), delay, m_timer));
    }
}

QCoro::Task<> SoftwareUpdates::runTimer(QPointer<SoftwareUpdates> self, std::chrono::milliseconds delay,
                                        CancelSignal cancel) {
    auto sleepTask = self->m_clock->sleep(delay, cancel);
    const bool due = co_await std::move(sleepTask);
    if (!due || !self) {
        co_return;
    }
    // A due check is skipped, not postponed, while a guarded operation runs.
    if (self->m_activeOperations == 0) {
        auto checkTask = self->check(true);
        co_await std::move(checkTask);
        // A fired signal means another schedule replaced this chain during the check, so this task
        // ends rather than arm a second timer.
        if (!self || cancel.isFired()) {
            co_return;
        }
    }
    // Whether the check ran or was skipped, the next one is due an hour later.
    self->schedule(kCheckInterval);
}

} // namespace kelvara
