/*
 * Keeps each account's confirmed reports as a JSON array text under one preferences key, and
 * changes it only by rewriting the whole list. store and patch each build an edit, and change
 * queues it on the serial chain. rewrite then takes the cross-process file lock, reads the current
 * list, applies the edit and writes the list back sorted. load and entryOf read the store directly
 * without the lock.
 */
#include "cloud/report_history.h"

#include "core/error.h"
#include "core/utc_time.h"
#include "platform/crypto.h"

#include <algorithm>

namespace kelvara {
namespace {

constexpr const char* kHistoryChain = "report_history";

using HistoryEdit = std::function<void(std::vector<Json>&)>;

// A missing or non-text test_time gives the empty string, which compares below every other text,
// so such entries sort to the end.
std::string testTimeText(const Json& entry) {
    const auto found = entry.find("test_time");
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool hasCertificate(const Json& entry, const std::string& certificateId) {
    const auto found = entry.find("certificate_id");
    return found != entry.end() && found->is_string() && found->get<std::string>() == certificateId;
}

std::vector<Json> readEntries(const PreferenceStore& preferences, const std::string& key) {
    const auto value = preferences.text(key);
    if (!value) {
        return {};
    }
    const Json list = parseJson(*value, "report history");
    if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const Json& e) { return e.is_object(); })) {
        throw FormatError("The report history is not a JSON array of objects.", ErrorReason::reportFailed);
    }
    return {list.begin(), list.end()};
}

void writeEntries(PreferenceStore& preferences, const FileLock& lock, const std::string& key,
                  std::vector<Json> entries) {
    // Descending text order with a stable sort: for test_time texts of one fixed-width form this
    // puts the newest first, and equal times keep their earlier relative order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Json& a, const Json& b) { return testTimeText(a) > testTimeText(b); });
    Json list = Json::array();
    for (auto& entry : entries) {
        list.push_back(std::move(entry));
    }
    preferences.setText(lock, key, dumpCompact(list));
}

/// Whether the unreadable history under `key` may hold `certificateId`: its text names it, or, for
/// a value that is not even a text (a list, a typed value), the value as the file holds it does.
bool mayHold(const PreferenceStore& preferences, const std::string& key, const std::string& certificateId) {
    std::optional<std::string> value;
    try {
        value = preferences.text(key);
    } catch (const FormatError&) {
        // text() throws FormatError for a value stored as some other type, and the raw form is
        // then searched instead.
        value = preferences.rawText(key);
    }
    // A plain substring search, so the id found anywhere, even inside another member, counts as a
    // possible hold and makes entryOf refuse.
    return value && value->find(certificateId) != std::string::npos;
}

// The edits are made here, outside the coroutines: g++ 12 mishandles lambdas built inside them.
HistoryEdit replacing(Json entry) {
    // Reading the id here makes an entry without a text certificate_id fail when the edit is
    // built, before anything is queued or locked.
    const std::string certificateId = requireString(entry, "certificate_id");
    return [certificateId, entry = std::move(entry)](std::vector<Json>& entries) {
        // Dropping every match before appending leaves exactly one entry for the id; its place in
        // the list is set by the sort on write.
        std::erase_if(entries, [&](const Json& e) { return hasCertificate(e, certificateId); });
        entries.push_back(entry);
    };
}

HistoryEdit patching(std::string certificateId, Json members) {
    return [certificateId = std::move(certificateId), members = std::move(members)](std::vector<Json>& entries) {
        for (Json& entry : entries) {
            if (hasCertificate(entry, certificateId)) {
                // Named members are overwritten or added, and all other members stay. With no
                // matching entry the list is still rewritten, re-sorted but otherwise unchanged.
                for (const auto& [name, value] : members.items()) {
                    entry[name] = value;
                }
            }
        }
    };
}

} // namespace

ReportHistory::ReportHistory(PreferenceStore preferences, LoggerService& logger, Clock& clock)
    : m_preferences(std::move(preferences)), m_logger(logger), m_clock(clock), m_chain(SerialChain::kWaitLimit, clock) {
}

std::string ReportHistory::keyFor(const std::string& email) {
    // The e-mail bytes are hashed as given, with no case folding or trimming, so differently
    // written addresses get different keys.
    return kKeyPrefix + sha256Hex(QByteArrayView(email.data(), static_cast<qsizetype>(email.size())));
}

std::vector<Json> ReportHistory::load(const std::string& key) const {
    return readEntries(m_preferences, key);
}

std::optional<Json> ReportHistory::entryOf(const std::string& key, const std::string& certificateId) const {
    std::vector<Json> entries;
    try {
        entries = load(key);
    } catch (const FormatError&) {
        if (mayHold(m_preferences, key, certificateId)) {
            throw FormatError("The report history cannot be read and may hold certificate " + certificateId +
                                  ": verify that report before retrying.",
                              ErrorReason::reportFailed);
        }
        return std::nullopt;
    }
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Json& e) { return hasCertificate(e, certificateId); });
    return found == entries.end() ? std::nullopt : std::optional<Json>(*found);
}

QCoro::Task<> ReportHistory::store(std::string key, Json entry) {
    Edit edit = replacing(std::move(entry));
    auto changeTask = change(std::move(key), std::move(edit));
    co_await std::move(changeTask);
}

QCoro::Task<> ReportHistory::patch(std::string key, std::string certificateId, Json members) {
    Edit edit = patching(std::move(certificateId), std::move(members));
    auto changeTask = change(std::move(key), std::move(edit));
    co_await std::move(changeTask);
}

QCoro::Task<> ReportHistory::change(std::string key, Edit edit) {
    std::function<QCoro::Task<>()> job = [this, key = std::move(key), edit = std::move(edit)] {
        return rewrite(key, edit);
    };
    return m_chain.run<void>(kHistoryChain, std::move(job));
}

QCoro::Task<> ReportHistory::rewrite(std::string key, Edit edit) {
    m_preferences.makeFolder();
    // The list is read only after the lock is held, so a change that another process wrote while
    // this one waited is included instead of overwritten.
    auto locking = FileLock::acquireInTurn(m_preferences.lockFile(), kLockWaitLimit, m_clock);
    const FileLock lock = co_await std::move(locking);
    std::vector<Json> entries = entriesToChange(key);
    edit(entries);
    writeEntries(m_preferences, lock, key, std::move(entries));
}

std::vector<Json> ReportHistory::entriesToChange(const std::string& key) const {
    try {
        return readEntries(m_preferences, key);
    } catch (const FormatError&) {
        // Captured inside the handler, so the read error can be passed to the logger after the
        // copy is made.
        const auto failure = std::current_exception();
        const auto copy = keepDamagedCopy();
        m_logger.write(LogLevel::warning, "Report history unreadable; kept in a copy, a new history starts",
                       Json{{"copy", copy.string()}}, failure);
        // Starting empty means the edit applies to a fresh list, and the write then replaces the
        // damaged value.
        return {};
    }
}

std::filesystem::path ReportHistory::keepDamagedCopy() const {
    // For a preferences file prefs.json this gives prefs.json.damaged- followed by the compact UTC
    // time read from the clock.
    const std::string stem = m_preferences.file().string() + kDamagedCopyInfix + formatCompactUtc(m_clock.utcNow());
    // Under the lock no other instance makes a copy: a free name stays free until it is written.
    std::filesystem::path copy = stem;
    std::error_code error;
    // Tries stem, then stem-2, stem-3 and so on; symlink_status makes a dangling link count as
    // taken.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(copy, error)); ++n) {
        copy = stem + "-" + std::to_string(n);
    }
    m_preferences.copyTo(copy);
    return copy;
}

} // namespace kelvara
