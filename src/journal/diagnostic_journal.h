#pragma once

#include "core/append_file.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "core/utc_time.h"
#include "models/diagnostic_profile.h"
#include "journal/app_identity.h"
#include "journal/capture_json_cache.h"
#include "journal/diagnostic_owner.h"
#include "journal/diagnostic_redaction.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvara {

/// The record of one diagnostic attempt under <root>/scans: the trace (T.log), the events
/// (T.events.jsonl), the capture (T.json) and the lock file (T.lock), with its queue manifest
/// <root>/diagnostic_queue/T.json. The lock is held from create or resume until finish.
/// Trace and event lines reach the operating system as they are written, so a crash of the
/// program loses none of them; capture and manifest are replaced whole and atomically.
/// A profile as the journal records it; journals of the same profile share one.
struct RedactedProfile {
    /// The profile it was made from.
    std::optional<DiagnosticProfile> source;
    Json redacted;
    /// The capture's text of `redacted`.
    std::string text;
    std::string hash;
    /// `heldSecretGeneration()` when it was made.
    std::uint64_t generation = 0;
};

class DiagnosticJournal : public std::enable_shared_from_this<DiagnosticJournal> {
public:
    static constexpr const char* kTraceHeader = "Kelvara desktop DoIP diagnostic log";
    static constexpr const char* kCannotResume = "The diagnostic session cannot be resumed.";
    static constexpr const char* kNotResumable =
        "The diagnostic session belongs to another account, process or active operation.";

    /// A new record of `kind` ("support" gets a KLV-SUPPORT id, any other kind a KLV-TEST id);
    /// `root` none means the application-support folder. A plain-text context is redacted here.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<DiagnosticJournal>>
    create(std::variant<std::string, RedactedText> recentContext, Json fields, AppIdentity identity, std::string kind,
           std::optional<DiagnosticOwner> owner, std::optional<DiagnosticProfile> profile,
           std::optional<std::filesystem::path> root);

    /// The next attempt of a finished record of this process session, account, profile and
    /// vehicle; StateError otherwise.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<DiagnosticJournal>>
    resume(Json fields, std::string testId, AppIdentity identity, std::optional<DiagnosticOwner> owner,
           std::optional<DiagnosticProfile> profile, std::filesystem::path root);

    /// True while a journal of `testId` is open in this process.
    static bool isRecording(const std::string& testId);

    DiagnosticJournal(const DiagnosticJournal&) = delete;
    DiagnosticJournal& operator=(const DiagnosticJournal&) = delete;
    /// A journal dropped without finish releases its lock; its manifest stays "recording".
    ~DiagnosticJournal();

    /// Appends the redacted text to the trace and a "trace" event; nothing once finished.
    void log(std::string_view text);
    /// The same for a text that is already `redactDiagnosticText` output, so it is not redacted twice.
    void logRedacted(std::string_view redacted);
    /// Appends one event line; nothing once finished.
    void event(std::string_view name, Json data = nullptr);
    /// The same for data whose `diagnosticJson` its caller made already, so it is not redacted twice.
    void eventRedacted(std::string_view name, std::string_view dataText);
    /// Writes the capture with fresh metadata and `extra` merged into it. The members in `loans`
    /// are written from the caller's values, read before this returns and not kept in `capture()`
    /// (their owner keeps them, and lends them again at the next checkpoint).
    [[nodiscard]] QCoro::Task<> checkpoint(Json extra = Json::object(), std::span<const CaptureLoan> loans = {});
    /// Ends the attempt: last event and capture, trace and events synced to disk, the manifest
    /// "pending"; the lock is released whatever fails. A second call does nothing. `loans` are
    /// lent to the last capture as to `checkpoint`, and read before the first suspension.
    [[nodiscard]] QCoro::Task<> finish(std::string status = "complete", Json fields = Json::object(),
                                       std::vector<std::string> extraFiles = {}, std::vector<CaptureLoan> loans = {});
    /// Test seam for a full disk: called with the file before every trace, event and capture
    /// write; what it throws fails that write.
    void setWriteFault(std::function<void(const std::filesystem::path& file)> fault) {
        m_writeFault = std::move(fault);
    }
    /// Records the profile's id and hash in the fields and its redacted form in the capture.
    void updateProfile(const std::optional<DiagnosticProfile>& profile);
    /// Identity, owner, test id and fields, in this order.
    Json metadata() const;

    const std::filesystem::path& directory() const { return m_directory; }
    const std::string& testId() const { return m_testId; }
    const AppIdentity& identity() const { return m_identity; }
    const std::optional<DiagnosticOwner>& owner() const { return m_owner; }
    UtcTime startedAt() const { return m_startedAt; }
    /// The attempt's own metadata; owners may add entries (they reach the capture at the next
    /// checkpoint and the manifest at finish).
    Json& fields() { return m_fields; }
    const Json& fields() const { return m_fields; }
    /// Its "profile" is the journal's own: it changes only through `updateProfile`.
    Json& capture() { return m_capture; }
    const Json& capture() const { return m_capture; }
    bool isFinished() const { return m_finished; }

    std::filesystem::path traceFile() const;
    std::filesystem::path eventsFile() const;
    std::filesystem::path captureFile() const;
    std::filesystem::path manifestFile() const;
    std::filesystem::path lockFile() const;

private:
    struct ResumeState;

    DiagnosticJournal(std::filesystem::path directory, std::string testId, AppIdentity identity,
                      std::optional<DiagnosticOwner> owner, UtcTime startedAt, FileLock lock);

    static std::filesystem::path scansFile(const std::filesystem::path& root, const std::string& testId,
                                           std::string_view suffix);
    static FileLock lockRecord(const std::filesystem::path& root, const std::string& testId);
    [[nodiscard]] static QCoro::Task<std::shared_ptr<DiagnosticJournal>>
    resumeUnderManifest(std::shared_ptr<ResumeState> state);
    void releaseLock();
    void syncAndClose(std::optional<AppendFile>& file);
    bool acceptsLines() const;
    /// One event line; the name is already JSON text.
    void appendEvent(std::string_view quotedName, std::string_view dataText);
    void checkWriteFault(const std::filesystem::path& file) const;
    /// The metadata's entries set in `target`, each only where it differs.
    void mergeMetadataInto(Json& target) const;

    std::filesystem::path m_directory;
    std::string m_testId;
    AppIdentity m_identity;
    std::optional<DiagnosticOwner> m_owner;
    UtcTime m_startedAt;
    // Fixed for the journal's life, so lines and checkpoints do not build them again.
    std::filesystem::path m_traceFile;
    std::filesystem::path m_eventsFile;
    std::filesystem::path m_captureFile;
    std::string m_captureChainKey;
    std::string m_quotedTestId;
    /// Identity, owner and test id: the metadata without the fields.
    Json m_metadataHead = Json::object();
    /// The last profile given to `updateProfile` with its redacted form, text and hash: every run
    /// of a test gives the same one again.
    std::shared_ptr<const RedactedProfile> m_profile;
    /// The capture's "profile" is as the last checkpoint wrote it.
    bool m_profileKept = false;
    /// The capture's "profile" is `m_profile`'s redacted form.
    bool m_profileOwn = false;
    Json m_fields = Json::object();
    Json m_capture = Json::object();
    /// The capture's text from the last checkpoint, so a checkpoint redacts only what changed.
    CaptureJsonCache m_captureText;
    bool m_finished = false;
    bool m_finishing = false;
    std::optional<FileLock> m_lock;
    std::optional<AppendFile> m_trace;
    std::optional<AppendFile> m_events;
    std::function<void(const std::filesystem::path& file)> m_writeFault;
};

} // namespace kelvara
