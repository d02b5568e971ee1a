#include "journal/diagnostic_journal.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/held_secrets.h"
#include "core/paths.h"
#include "platform/crypto.h"
#include "journal/diagnostic_id.h"
#include "journal/diagnostic_manifest.h"
#include "journal/diagnostic_redaction.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace kelvara {
namespace {

/// Counts a change of the test's files for the upload queue, which compares the revision before
/// and after an upload. A counter that an edited or damaged file holds counts on as well: one that
/// is not a number from 0, one with no room for one more from 1 again, which still tells the change
/// apart, instead of failing the journal's write.
void advanceContentRevision(Json& manifest) {
    static_cast<void>(detail::advanceManifestCounter(manifest, "content_revision"));
}

std::set<std::string>& recordingIds() {
    // Never destroyed, so a journal released during exit still finds it.
    static auto* const ids = new std::set<std::string>;
    return *ids;
}

void mergeInto(Json& target, const Json& entries) {
    reserveMembers(target, entries.size());
    for (const auto& [key, value] : entries.items()) {
        target[key] = value;
    }
}

/// As above, moving the values out of `entries` instead of copying them.
void mergeInto(Json& target, Json&& entries) {
    reserveMembers(target, entries.size());
    for (auto&& [key, value] : entries.items()) {
        target[key] = std::move(value);
    }
}

/// A manifest value compared with an optional text: absent and null stand for none.
bool manifestTextIs(const Json& manifest, std::string_view key, const std::optional<std::string>& expected) {
    const auto it = manifest.find(key);
    const bool absent = it == manifest.end() || it->is_null();
    if (!expected) {
        return absent;
    }
    return !absent && it->is_string() && it->get_ref<const std::string&>() == *expected;
}

bool isPresent(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

std::filesystem::path supportRoot(const std::optional<std::filesystem::path>& root) {
    if (root) {
        return *root;
    }
    if (auto folder = applicationSupportFolder()) {
        return *folder;
    }
    throw FileSystemError("The application-support folder is not available", "");
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Cannot create folder (" + error.message() + ")", folder.string());
    }
}

std::vector<std::string> recordFileNames(const std::string& testId) {
    return {testId + ".log", testId + ".json", testId + ".events.jsonl"};
}

/// The capture's error, error type and stack trace that the manifest repeats: the members
/// that are present and not null.
constexpr std::pair<const char*, const char*> kManifestErrorKeys[] = {
    {"error_message", "error"}, {"error_type", "error_type"}, {"stack_trace", "stack_trace"}};

Json captureErrors(const Json& capture) {
    Json errors = Json::object();
    for (const auto& [manifestKey, captureKey] : kManifestErrorKeys) {
        if (isPresent(capture, captureKey)) {
            errors[captureKey] = capture[captureKey];
        }
    }
    return errors;
}

/// The finish values merged into the manifest that is on disk now, keeping every key that
/// another writer (the upload queue) put there.
[[nodiscard]] QCoro::Task<> writeFinishedManifest(std::filesystem::path file, Json metadata, std::string status,
                                                  std::vector<std::string> names, Json capture) {
    Json manifest = readDiagnosticJsonObject(file);
    mergeInto(manifest, metadata);
    manifest["state"] = "pending";
    manifest["outcome"] = status;
    Json files = Json::array();
    if (const Json* earlier = optionalArray(manifest, "files")) {
        files = *earlier;
    }
    for (const std::string& name : names) {
        if (std::find(files.begin(), files.end(), Json(name)) == files.end()) {
            files.push_back(name);
        }
    }
    manifest["files"] = std::move(files);
    advanceContentRevision(manifest);
    for (const auto& [manifestKey, captureKey] : kManifestErrorKeys) {
        if (isPresent(capture, captureKey)) {
            manifest[manifestKey] = capture[captureKey];
        } else {
            manifest.erase(manifestKey);
        }
    }
    auto written = writeDiagnosticJson(std::move(file), std::move(manifest));
    co_await std::move(written);
}

/// The recorded form of `profile`; the last one made is kept for the next journal, since a
/// workshop reads one profile again and again.
/// `made` was made from `profile`: the same object, else the same content.
bool isMadeFrom(const RedactedProfile& made, const DiagnosticProfile& profile) {
    return made.source->sharesObjectWith(profile) || identicalJson(made.source->profile(), profile.profile());
}

std::shared_ptr<const RedactedProfile> redactedProfileOf(const DiagnosticProfile& profile) {
    static std::mutex mutex;
    static std::shared_ptr<const RedactedProfile> last;
    {
        const std::lock_guard lock(mutex);
        if (last && last->generation == heldSecretGeneration() && isMadeFrom(*last, profile)) {
            return last;
        }
    }
    auto made = std::make_shared<RedactedProfile>();
    made->generation = heldSecretGeneration();
    made->source = profile;
    made->redacted = redactDiagnosticValue(profile.profile());
    made->text = CaptureJsonCache::memberText(made->redacted);
    const std::string compact = dumpCompact(made->redacted);
    made->hash = sha256Hex(QByteArrayView(compact.data(), static_cast<qsizetype>(compact.size())));
    const std::lock_guard lock(mutex);
    last = made;
    return made;
}

/// The pieces of the trace's application context: a plain text redacted (in place, a large text
/// that has nothing to mask is not copied), the logger's own lines as they are.
std::vector<std::string_view> redactedContext(std::variant<std::string, RedactedText>& context) {
    if (const auto* redacted = std::get_if<RedactedText>(&context)) {
        return redacted->pieces;
    }
    std::string& text = std::get<std::string>(context);
    redactDiagnosticTextInPlace(text);
    return {text};
}

/// What a new trace starts with: the header, then the context between its markers unless it is empty.
std::vector<std::string_view> traceStart(std::string_view header, const std::vector<std::string_view>& context) {
    const bool empty = std::all_of(context.begin(), context.end(),
                                   [](std::string_view piece) { return piece.empty(); });
    if (empty) {
        return {header};
    }
    std::vector<std::string_view> start;
    start.reserve(context.size() + 3);
    start.push_back(header);
    start.push_back("--- Application context ---\n");
    start.insert(start.end(), context.begin(), context.end());
    start.push_back("\n--- Diagnostic attempt ---\n");
    return start;
}

/// A resumed record's profile: the manifest keys that name it.
constexpr std::array<const char*, 2> kProfileManifestKeys = {"profile_id", "profile_hash"};

} // namespace

struct DiagnosticJournal::ResumeState {
    ResumeState(Json resumedFields, std::string resumedId, AppIdentity resumedIdentity,
                std::optional<DiagnosticOwner> resumedOwner, std::optional<DiagnosticProfile> resumedProfile,
                std::filesystem::path recordsRoot)
        : fields(std::move(resumedFields)), testId(std::move(resumedId)), identity(std::move(resumedIdentity)),
          owner(std::move(resumedOwner)), profile(std::move(resumedProfile)), root(std::move(recordsRoot)) {}

    Json fields;
    std::string testId;
    AppIdentity identity;
    std::optional<DiagnosticOwner> owner;
    std::optional<DiagnosticProfile> profile;
    std::filesystem::path root;
    std::optional<FileLock> lock;
    std::shared_ptr<DiagnosticJournal> journal;
};

DiagnosticJournal::DiagnosticJournal(std::filesystem::path directory, std::string testId, AppIdentity identity,
                                     std::optional<DiagnosticOwner> owner, UtcTime startedAt, FileLock lock)
    : m_directory(std::move(directory)), m_testId(std::move(testId)), m_identity(std::move(identity)),
      m_owner(std::move(owner)), m_startedAt(startedAt), m_traceFile(scansFile(m_directory, m_testId, ".log")),
      m_eventsFile(scansFile(m_directory, m_testId, ".events.jsonl")),
      m_captureFile(scansFile(m_directory, m_testId, ".json")),
      m_captureChainKey(detail::diagnosticManifestKey(m_captureFile)), m_quotedTestId(quotedRedactedText(m_testId)),
      m_metadataHead(m_identity.toJson()), m_lock(std::move(lock)) {
    if (m_owner) {
        mergeInto(m_metadataHead, m_owner->toJson());
    }
    m_metadataHead["test_id"] = m_testId;
    recordingIds().insert(m_testId);
}

DiagnosticJournal::~DiagnosticJournal() {
    releaseLock();
}

bool DiagnosticJournal::isRecording(const std::string& testId) {
    return recordingIds().contains(testId);
}

std::filesystem::path DiagnosticJournal::scansFile(const std::filesystem::path& root, const std::string& testId,
                                                   std::string_view suffix) {
    return root / "scans" / (testId + std::string(suffix));
}

std::filesystem::path DiagnosticJournal::traceFile() const {
    return m_traceFile;
}

std::filesystem::path DiagnosticJournal::eventsFile() const {
    return m_eventsFile;
}

std::filesystem::path DiagnosticJournal::captureFile() const {
    return m_captureFile;
}

std::filesystem::path DiagnosticJournal::lockFile() const {
    return scansFile(m_directory, m_testId, ".lock");
}

std::filesystem::path DiagnosticJournal::manifestFile() const {
    return m_directory / "diagnostic_queue" / (m_testId + ".json");
}

FileLock DiagnosticJournal::lockRecord(const std::filesystem::path& root, const std::string& testId) {
    const auto path = scansFile(root, testId, ".lock");
    auto lock = FileLock::tryAcquire(path);
    if (!lock) {
        throw FileSystemError("Cannot lock the diagnostic record: another process holds it", path.string());
    }
    return std::move(*lock);
}

void DiagnosticJournal::releaseLock() {
    if (m_lock) {
        recordingIds().erase(m_testId);
        m_lock->release();
        m_lock.reset();
    }
}

Json DiagnosticJournal::metadata() const {
    Json metadata = objectWithRoomFor(m_metadataHead.size() + m_fields.size());
    mergeInto(metadata, m_metadataHead);
    mergeInto(metadata, m_fields);
    return metadata;
}

void DiagnosticJournal::mergeMetadataInto(Json& target) const {
    const auto set = [&target](const std::string& key, const Json& value) {
        Json& slot = target[key];
        if (slot != value) {
            slot = value;
        }
    };
    for (const auto& [key, value] : m_metadataHead.items()) {
        set(key, value);
    }
    for (const auto& [key, value] : m_fields.items()) {
        set(key, value);
    }
}

void DiagnosticJournal::updateProfile(const std::optional<DiagnosticProfile>& profile) {
    if (!profile) {
        return;
    }
    const bool sameProfile = m_profile && isMadeFrom(*m_profile, *profile);
    if (!sameProfile) {
        m_profile = redactedProfileOf(*profile);
        m_profileKept = false;
    }
    // The capture holds this very profile's redacted form already: not copied again.
    const bool inCapture = sameProfile && m_profileOwn && m_capture.contains("profile");
    m_profileKept = m_profileKept && m_profileOwn;
    m_profileOwn = true;
    m_fields["profile_id"] = profile->id();
    m_fields["profile_hash"] = m_profile->hash;
    if (!inCapture) {
        m_capture["profile"] = m_profile->redacted;
    }
}

bool DiagnosticJournal::acceptsLines() const {
    return !m_finished && m_trace && m_trace->isOpen() && m_events && m_events->isOpen();
}

void DiagnosticJournal::log(std::string_view text) {
    if (!acceptsLines()) {
        return;
    }
    logRedacted(redactDiagnosticText(text));
}

void DiagnosticJournal::logRedacted(std::string_view redacted) {
    if (!acceptsLines()) {
        return;
    }
    const std::string_view line[] = {redacted, "\n"};
    checkWriteFault(m_traceFile);
    m_trace->append(line);
    static const std::string kTraceEvent = quotedRedactedText("trace");
    appendEvent(kTraceEvent, quotedRedactedText(redacted));
}

void DiagnosticJournal::event(std::string_view name, Json data) {
    if (!acceptsLines()) {
        return;
    }
    eventRedacted(name, diagnosticJson(data));
}

void DiagnosticJournal::eventRedacted(std::string_view name, std::string_view dataText) {
    if (!acceptsLines()) {
        return;
    }
    // An event name is the program's own word: it needs no redaction.
    appendEvent(quotedRedactedText(name), dataText);
}

void DiagnosticJournal::appendEvent(std::string_view quotedName, std::string_view dataText) {
    // Timestamp, id and event name are the program's own words: only the data needs redaction.
    std::string line = R"({"timestamp":")";
    line.reserve(96 + m_quotedTestId.size() + quotedName.size() + dataText.size());
    line += formatIso8601(utcNow());
    line += R"(","test_id":)";
    line += m_quotedTestId;
    line += R"(,"event":)";
    line += quotedName;
    line += R"(,"data":)";
    line += dataText;
    line += "}\n";
    checkWriteFault(m_eventsFile);
    m_events->append(line);
}

void DiagnosticJournal::checkWriteFault(const std::filesystem::path& file) const {
    if (m_writeFault) {
        m_writeFault(file);
    }
}

QCoro::Task<> DiagnosticJournal::checkpoint(Json extra, std::span<const CaptureLoan> loans) {
    const bool profileReplaced = extra.contains("profile");
    const bool profileKept = m_profileKept && !profileReplaced;
    m_profileOwn = m_profileOwn && !profileReplaced;
    mergeMetadataInto(m_capture);
    mergeInto(m_capture, std::move(extra));
    std::vector<CaptureLoan> allLoans;
    allLoans.reserve(loans.size() + 1);
    bool profileLent = false;
    for (const CaptureLoan& loan : loans) {
        if (!m_capture.contains(loan.key)) {
            m_capture[std::string(loan.key)] = nullptr; // holds the member's place in the capture
        }
        profileLent = profileLent || loan.key == "profile";
        allLoans.push_back(loan);
    }
    // The journal's own profile: the same at every checkpoint, so not compared again.
    if (const auto profile = m_capture.find("profile"); profile != m_capture.end() && !profileLent) {
        const std::string* text = m_profileOwn ? &m_profile->text : nullptr;
        allLoans.push_back(CaptureLoan{
            "profile", *profile, profileKept ? profile->size() : 0, text, {}, m_profile ? m_profile->generation : 0});
    }
    // The text of the capture as it is now, so that changes made while an earlier write of this
    // file is still queued wait for the next checkpoint.
    std::string text = m_captureText.dump(m_capture, allLoans);
    m_profileKept = true;
    std::function<QCoro::Task<>()> write = [file = m_captureFile, text = std::move(text),
                                            fault = m_writeFault]() mutable {
        if (fault) {
            fault(file);
        }
        return writeDiagnosticText(std::move(file), std::move(text));
    };
    return withDiagnosticManifestKey<void>(m_captureChainKey, std::move(write));
}

void DiagnosticJournal::syncAndClose(std::optional<AppendFile>& file) {
    if (!file || !file->isOpen()) {
        return;
    }
    try {
        file->sync();
    } catch (...) {
        try {
            file->close();
        } catch (...) {}
        throw;
    }
    file->close();
}

QCoro::Task<std::shared_ptr<DiagnosticJournal>>
DiagnosticJournal::create(std::variant<std::string, RedactedText> recentContext, Json fields, AppIdentity identity,
                          std::string kind, std::optional<DiagnosticOwner> owner,
                          std::optional<DiagnosticProfile> profile, std::optional<std::filesystem::path> root) {
    const std::filesystem::path directory = supportRoot(root);
    createFolder(directory / "scans");
    createFolder(directory / "diagnostic_queue");
    // Captures and manifests whose rewrite a killed process left half done; the folders hold every
    // record, so they are listed once per program start, not at every test.
    removeStaleTemporariesOnce(directory / "scans");
    removeStaleTemporariesOnce(directory / "diagnostic_queue");
    std::string testId = newDiagnosticId(kind == "support" ? "SUPPORT" : "TEST");
    const UtcTime startedAt = utcNow();
    FileLock lock = lockRecord(directory, testId);
    std::shared_ptr<DiagnosticJournal> journal(new DiagnosticJournal(directory, std::move(testId), std::move(identity),
                                                                     std::move(owner), startedAt, std::move(lock)));
    std::exception_ptr failure;
    try {
        journal->m_fields["kind"] = kind;
        if (fields.is_object()) {
            mergeInto(journal->m_fields, fields);
        }
        // Room for the profile, the metadata with the profile's id and hash, and the four members
        // below, made while the capture is empty: growing member by member would copy the profile.
        reserveMembers(journal->m_capture, 1 + journal->m_metadataHead.size() + journal->m_fields.size() + 2 + 4);
        journal->updateProfile(profile);

        const Json metadata = journal->metadata();
        Json& capture = journal->m_capture;
        capture["schemaVersion"] = 2;
        mergeInto(capture, metadata);
        capture["startedAt"] = formatIso8601(startedAt);
        capture["status"] = "recording";
        capture["responses"] = Json::array();

        journal->m_trace.emplace(journal->traceFile(), AppendFile::Mode::truncate);
        // Header and context in one write; the context can be large: handed to the file in the
        // pieces it came in, without copies.
        const std::string header = std::string(kTraceHeader) + "\n" + diagnosticJson(metadata) + "\n";
        journal->m_trace->append(traceStart(header, redactedContext(recentContext)));
        journal->m_trace->sync();
        // Nothing to sync yet: the events file is synced with its lines at finish.
        journal->m_events.emplace(journal->eventsFile(), AppendFile::Mode::truncate);
        // The manifest names these files: their folder entries must outlast a power cut too.
        syncFolder(directory / "scans");

        auto checkpointed = journal->checkpoint();
        co_await std::move(checkpointed);

        const Json* vin = optionalMember(journal->m_fields, "vin");
        Json manifest = objectWithRoomFor(metadata.size() + 7);
        mergeInto(manifest, metadata);
        manifest["created_at"] = formatIso8601(startedAt);
        manifest["state"] = "recording";
        manifest["attempts"] = 0;
        manifest["content_revision"] = 0;
        manifest["filename_vin"] = vin ? *vin : Json("Unknown");
        manifest["uploaded_files"] = Json::array();
        manifest["files"] = recordFileNames(journal->m_testId);
        auto manifestWritten = writeDiagnosticJson(journal->manifestFile(), std::move(manifest));
        co_await std::move(manifestWritten);

        journal->event("attempt_started", metadata);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        journal->releaseLock();
        std::rethrow_exception(failure);
    }
    co_return journal;
}

QCoro::Task<std::shared_ptr<DiagnosticJournal>>
DiagnosticJournal::resume(Json fields, std::string testId, AppIdentity identity, std::optional<DiagnosticOwner> owner,
                          std::optional<DiagnosticProfile> profile, std::filesystem::path root) {
    // The id becomes a file name: nothing else may reach the file system.
    if (!isDiagnosticRecordId(testId) || isRecording(testId)) {
        throw StateError(kCannotResume);
    }
    auto state = std::make_shared<ResumeState>(std::move(fields), testId, std::move(identity), std::move(owner),
                                               std::move(profile), root);
    state->lock = lockRecord(root, testId);
    recordingIds().insert(testId);
    std::shared_ptr<DiagnosticJournal> journal;
    std::exception_ptr failure;
    try {
        std::function<QCoro::Task<std::shared_ptr<DiagnosticJournal>>()> job = [state] {
            return resumeUnderManifest(state);
        };
        auto resumed = withDiagnosticManifest<std::shared_ptr<DiagnosticJournal>>(
            root / "diagnostic_queue" / (testId + ".json"), std::move(job));
        std::shared_ptr<DiagnosticJournal> opened = co_await std::move(resumed);
        journal = std::move(opened);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (state->journal) {
            state->journal->releaseLock();
            state->journal.reset();
        }
        recordingIds().erase(testId);
        state->lock.reset();
        std::rethrow_exception(failure);
    }
    state->journal.reset();
    co_return journal;
}

QCoro::Task<std::shared_ptr<DiagnosticJournal>>
DiagnosticJournal::resumeUnderManifest(std::shared_ptr<ResumeState> state) {
    const std::string& testId = state->testId;
    const auto manifestPath = state->root / "diagnostic_queue" / (testId + ".json");
    Json manifest = readDiagnosticJsonObject(manifestPath);
    const auto ownerText = [&](auto member) -> std::optional<std::string> {
        return state->owner ? std::optional<std::string>((*state->owner).*member) : std::nullopt;
    };
    const auto sameAs = [&](std::string_view key) {
        const auto given = state->fields.find(key);
        return given == state->fields.end() || (manifest.contains(key) && manifest[std::string(key)] == *given);
    };
    // A record is resumed only by the attempt that made it, for the same owner and vehicle, while its
    // payload is still on disk and no other journal records it.
    const bool sameAttempt = manifestTextIs(manifest, "test_id", testId) &&
                             manifestTextIs(manifest, "session_id", state->identity.sessionId);
    const bool sameOwner = manifestTextIs(manifest, "owner_email", ownerText(&DiagnosticOwner::ownerEmail)) &&
                           manifestTextIs(manifest, "company_name", ownerText(&DiagnosticOwner::companyName));
    const bool sameVehicle = (!state->profile || manifestTextIs(manifest, "profile_id", state->profile->id())) &&
                             sameAs("brand") && sameAs("model");
    const bool payloadKept = manifest.value("local_payload_removed", Json(false)) != Json(true);
    const bool recording = manifestTextIs(manifest, "state", std::string("recording"));
    if (!sameAttempt || !sameOwner || !sameVehicle || !payloadKept || recording) {
        throw StateError(kNotResumable);
    }
    const auto createdAt = parseIso8601(requireString(manifest, "created_at"));
    if (!createdAt) {
        throw FormatError("Member 'created_at' must be an ISO-8601 time.");
    }
    state->journal.reset(
        new DiagnosticJournal(state->root, testId, state->identity, state->owner, *createdAt, std::move(*state->lock)));
    state->lock.reset();
    DiagnosticJournal& journal = *state->journal;

    Json previous = readDiagnosticJsonObject(journal.captureFile());
    Json history = Json::array();
    if (const Json* earlier = optionalArray(previous, "attempt_history")) {
        history = *earlier;
    }
    previous.erase("attempt_history");
    const Json previousProfile = previous.value("profile", Json());
    history.push_back(std::move(previous));
    const auto attempt = static_cast<std::int64_t>(history.size()) + 1;

    journal.m_fields["kind"] = manifest.value("kind", Json());
    if (state->fields.is_object()) {
        mergeInto(journal.m_fields, state->fields);
    }
    journal.m_fields["attempt_number"] = attempt;
    journal.updateProfile(state->profile);
    if (!state->profile) {
        for (const char* key : kProfileManifestKeys) {
            if (isPresent(manifest, key)) {
                journal.m_fields[key] = manifest[key];
            }
        }
        if (!previousProfile.is_null()) {
            journal.m_capture["profile"] = previousProfile;
            journal.m_profileKept = false;
            journal.m_profileOwn = false;
        }
    }

    const std::string startedAt = formatIso8601(utcNow());
    const Json metadata = journal.metadata();
    mergeInto(journal.m_capture, metadata);
    journal.m_capture["schemaVersion"] = 3;
    journal.m_capture["startedAt"] = startedAt;
    journal.m_capture["status"] = "recording";
    journal.m_capture["responses"] = Json::array();
    journal.m_capture["attempt_history"] = std::move(history);

    if (!isPresent(manifest, "filename_vin")) {
        manifest["filename_vin"] = isPresent(manifest, "vin") ? manifest["vin"] : Json("Unknown");
    }
    mergeInto(manifest, metadata);
    manifest["state"] = "recording";
    advanceContentRevision(manifest);
    auto manifestWritten = writeDiagnosticJson(manifestPath, std::move(manifest));
    co_await std::move(manifestWritten);

    journal.m_trace.emplace(journal.traceFile());
    journal.m_events.emplace(journal.eventsFile());
    journal.log("--- Vehicle-session attempt " + std::to_string(attempt) + ": " + startedAt + " ---");
    journal.event("attempt_started", metadata);
    auto checkpointed = journal.checkpoint();
    co_await std::move(checkpointed);
    // A copy: co_return of a non-const lvalue moves from it, and the caller's failure path
    // releases the record's lock through this very member.
    co_return std::shared_ptr<DiagnosticJournal>(state->journal);
}

QCoro::Task<> DiagnosticJournal::finish(std::string status, Json fields, std::vector<std::string> extraFiles,
                                        std::vector<CaptureLoan> loans) {
    if (m_finished || m_finishing) {
        co_return;
    }
    m_finishing = true;
    // The caller may drop its handle while a manifest write of another owner is still queued.
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        Json finished = Json::object();
        finished["status"] = status;
        event("attempt_finished", finished);
        Json extra = fields.is_object() ? fields : Json::object();
        extra["status"] = status;
        extra["completedAt"] = formatIso8601(utcNow());
        auto checkpointed = checkpoint(std::move(extra), loans);
        co_await std::move(checkpointed);
        syncAndClose(m_trace);
        syncAndClose(m_events);

        std::vector<std::string> names = recordFileNames(m_testId);
        names.insert(names.end(), extraFiles.begin(), extraFiles.end());
        std::function<QCoro::Task<>()> merge = [file = manifestFile(), metadata = metadata(), status, names,
                                                errors = captureErrors(m_capture)] {
            return writeFinishedManifest(file, metadata, status, names, errors);
        };
        auto merged = withDiagnosticManifest<void>(manifestFile(), std::move(merge));
        co_await std::move(merged);
    } catch (...) {
        failure = std::current_exception();
    }
    m_finished = true;
    m_finishing = false;
    releaseLock();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace kelvara
