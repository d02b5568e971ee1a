/*
 * Talks to a company HTTPS service that admits one diagnostic job per vehicle. reserve() enrolls,
 * checks readiness, creates a job and polls its queue until the job turns active with a lease,
 * then starts a detached heartbeat loop that renews the lease. diagnosticCertificate() fetches a
 * certificate bound to one backend id, family and VIN, and proofOfOwnership() fetches a proof for
 * one vehicle challenge; finish() or close() finishes or releases the job and wipes the held
 * secrets. Every call shares one State through shared_ptr, so detached coroutines outlive the
 * object, and check() stops each step once the job is cancelled, failed or past its lease.
 */
#include "cloud/mercedes_company_credentials.h"

#include "core/async.h"
#include "core/deployment_settings.h"
#include "core/held_secrets.h"
#include "core/hex.h"
#include "platform/strict_base64.h"
#include "platform/crypto.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace kelvara {

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Larger replies fail the request and are mapped to invalidCompanyResponse.
constexpr std::int64_t kMaxAnswerBytes = 131'072;
// Longer ID tokens are refused as signInRequired before anything is sent.
constexpr std::size_t kMaxTokenLength = 16'384;
constexpr const char* kCancelled = "companyJobCancelled";
constexpr const char* kUnavailable = "companyResponseUnavailable";
constexpr const char* kInvalid = "invalidCompanyResponse";
constexpr const char* kBinding = "vehicleBindingChanged";
constexpr const char* kLeaseLost = "companyLeaseLostReconnectRequired";

[[noreturn]] void fail(const char* code) {
    throw MercedesCompanyException(code);
}

bool isAsciiAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isUrlSafe(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '-';
}

/// Three non-empty base64url parts joined by dots, as a JSON Web Token is written.
bool isTokenShaped(const std::string& token) {
    // E.g. "a.b.c" passes; "a..c" fails at the second dot, "a.b." fails because its last part is
    // empty, and '=' padding is never accepted.
    int parts = 1;
    std::size_t partLength = 0;
    for (const char c : token) {
        if (c == '.') {
            if (partLength == 0) {
                return false;
            }
            ++parts;
            partLength = 0;
        } else if (isUrlSafe(c)) {
            ++partLength;
        } else {
            return false;
        }
    }
    return parts == 3 && partLength > 0;
}

bool isLeaseToken(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= 32 && text.size() <= 128 && std::all_of(text.begin(), text.end(), isUrlSafe);
}

/// ^[A-Za-z][A-Za-z0-9]{0,79}$: only such a refusal code is passed on as the failure's code.
bool isServiceCode(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 80 && std::isalpha(static_cast<unsigned char>(text[0])) &&
           std::all_of(text.begin(), text.end(), isAsciiAlnum);
}

// Absent keys yield a shared null, so callers can compare or type-test the result directly; null
// equals neither true nor any string.
const Json& memberOrNull(const Json& object, const char* key) {
    static const Json kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

/// A text of 32 lower-case hex digits (job and server identifiers).
std::string identifier(const Json& value) {
    // Any other shape fails as invalidCompanyResponse; newId() produces this same 32-digit shape.
    if (!value.is_string()) {
        fail(kInvalid);
    }
    const auto& text = value.get_ref<const std::string&>();
    const bool ok = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
    if (!ok) {
        fail(kInvalid);
    }
    return text;
}

/// A standard Base64 text of 1..maximum bytes.
QByteArray binary(const Json& value, qsizetype maximum = 65535) {
    if (!value.is_string()) {
        fail(kInvalid);
    }
    const auto& text = value.get_ref<const std::string&>();
    // Rejects overlong text before decoding, since Base64 of `maximum` bytes takes
    // 4*ceil(maximum/3) characters: e.g. 87380 for 65535, and 24 for 16.
    if (text.size() > static_cast<std::size_t>(4 * ((maximum + 2) / 3))) {
        fail(kInvalid);
    }
    const auto decoded = decodeStrictBase64(text);
    if (!decoded || decoded->isEmpty() || decoded->size() > maximum) {
        fail(kInvalid);
    }
    return *decoded;
}

// 16 random bytes written as 32 hex digits.
std::string newId() {
    return hexBytes(secureRandomBytes(16));
}

/// Built outside the coroutines, which write no braced initialisers.
Json jobRequestBody(const std::string& requestId, const std::string& vin, const std::string& testId) {
    return Json{{"request_id", requestId}, {"vin", vin}, {"diagnostic_reference", testId}};
}

} // namespace

// Everything one job shares between the public calls and the detached heartbeat, lease-timer and
// release coroutines.
struct MercedesCompanyCredentials::State {
    // `clock` binds to the clock of the already moved-in `options` member, which is why it must
    // stay declared after `options`.
    State(MercedesCompanyContext c, IdTokenSource s, MercedesCompanyOptions o)
        : context(std::move(c)), idTokenSource(std::move(s)), options(std::move(o)), clock(*options.clock) {}

    MercedesCompanyContext context;
    IdTokenSource idTokenSource;
    MercedesCompanyOptions options;
    Clock& clock;
    std::string origin;
    CancelSignal cancelSignal;
    // Clients of requests in flight, closed by stopRequests().
    std::set<std::shared_ptr<HttpClient>> openClients;
    // Fixed for the job's lifetime, so a repeated POST sends the same request or operation id as
    // its first attempt.
    std::string requestId = newId();
    std::string connectionId = newId();
    std::string certificateOperationId = newId();
    std::string proofOperationId = newId();
    // Filled as the job progresses; the hashes pin the serial and challenge that later calls must
    // repeat.
    std::optional<std::string> jobId, serverInstance, leaseToken, certificateBinding, serialSha256, challengeSha256;
    std::optional<ZenZefiDiagnosticCertificate> certificate;
    /// The lease token, certificate and proofs of the job, masked in every log while the job lasts.
    std::vector<HeldSecret> jobSecrets;
    std::optional<Json> jobRequest;
    bool reserveStarted = false;
    // Replaced by a fresh signal whenever a loop or timer starts, so firing the old one stops only
    // the old coroutine.
    CancelSignal heartbeatStop, leaseStop;
    // Monotonic and wall-clock ends of the current lease; accept() sets both together, and check()
    // fails once either is reached.
    std::optional<microseconds> leaseDeadline;
    std::optional<UtcTime> leaseExpiresAt;
    bool cancelled = false;
    bool heartbeatRunning = false;
    // The first failure recorded by loseLease(); check() rethrows it from then on.
    std::optional<MercedesCompanyException> failure;
    // Created by the first finish(); later calls await the same release.
    std::optional<Deferred<>> finishing;
};

using State = MercedesCompanyCredentials::State;
using StatePtr = std::shared_ptr<State>;

namespace {

void progress(State& s, const std::string& text) {
    if (s.context.onProgress()) {
        s.context.onProgress()(text);
    }
}

// Events carry the provider and state, plus the job and server ids once known; `members` may add
// keys or overwrite them.
void report(State& s, const std::string& name, const Json& members = Json::object()) {
    Json event = {{"provider", "company_https"}, {"state", name}};
    if (s.jobId) {
        event["job_id"] = *s.jobId;
    }
    if (s.serverInstance) {
        event["server_instance"] = *s.serverInstance;
    }
    for (const auto& [key, value] : members.items()) {
        event[key] = value;
    }
    try {
        if (s.context.onEvent()) {
            s.context.onEvent()(event);
        }
    } catch (...) {
        // An observer's failure must not end the authorization.
    }
}

// Fires every signal and closes every open client; the set is swapped out first, so the loop walks
// a copy that erasures in request() cannot change.
void stopRequests(State& s) {
    s.heartbeatStop.fire();
    s.leaseStop.fire();
    s.cancelSignal.fire();
    const auto clients = std::exchange(s.openClients, {});
    for (const auto& client : clients) {
        client->close();
    }
}

// Records only the first failure and does nothing after a cancellation, so onLeaseLost runs at
// most once.
void loseLease(State& s) {
    if (s.cancelled || s.failure) {
        return;
    }
    s.failure.emplace(kLeaseLost);
    stopRequests(s);
    report(s, "leaseLost");
    try {
        if (s.context.onLeaseLost()) {
            s.context.onLeaseLost()(*s.failure);
        }
    } catch (...) {
        reportUnhandledError(std::current_exception());
    }
}

// A recorded failure wins over cancellation. The lease is timed only after accept() has set
// leaseDeadline, and reaching either end loses the lease and throws
// companyLeaseLostReconnectRequired.
void check(State& s) {
    if (s.failure) {
        throw *s.failure;
    }
    if (s.cancelled) {
        fail(kCancelled);
    }
    if (!s.leaseDeadline) {
        return;
    }
    if (s.clock.monotonicNow() < *s.leaseDeadline && s.clock.utcNow() < *s.leaseExpiresAt) {
        return;
    }
    loseLease(s);
    throw *s.failure;
}

/// What a request raced against the cancellation fails with: a recorded failure wins.
std::exception_ptr stopFailure(const State& s) {
    return s.failure ? std::make_exception_ptr(*s.failure)
                     : std::make_exception_ptr(MercedesCompanyException(kCancelled));
}

// The sleep yields true when the duration passed and false when `stop` fired first, so a timer
// that accept() replaced ends quietly.
[[nodiscard]] QCoro::Task<> leaseTimer(StatePtr self, milliseconds duration, CancelSignal stop) {
    auto expiredTask = self->clock.sleep(duration, stop);
    const bool expired = co_await std::move(expiredTask);
    if (expired) {
        loseLease(*self);
    }
}

// Validates every job reply: the job id and server instance must match those recorded at creation
// (else companyServiceRestarted), and the VIN must match the context's (else
// vehicleBindingChanged). Only an active reply renews the lease.
void accept(const StatePtr& self, const Json& reply) {
    auto& s = *self;
    if (!reply.is_object()) {
        fail(kInvalid);
    }
    const auto& jobId = memberOrNull(reply, "job_id");
    const auto& instance = memberOrNull(reply, "server_instance");
    if (!jobId.is_string() || !instance.is_string() || jobId.get<std::string>() != s.jobId ||
        instance.get<std::string>() != s.serverInstance) {
        fail("companyServiceRestarted");
    }
    const auto& vin = memberOrNull(reply, "vin");
    if (!vin.is_string() || vin.get<std::string>() != s.context.vin()) {
        fail(kBinding);
    }
    if (memberOrNull(reply, "state") != "active") {
        return;
    }
    const auto& token = memberOrNull(reply, "lease_token");
    const auto& remaining = memberOrNull(reply, "lease_remaining_seconds");
    if (!isLeaseToken(token) || !isJsonInteger(remaining)) {
        fail(kInvalid);
    }
    // Unsigned values are clamped to 1000 before the signed cast so they cannot wrap negative;
    // either way only 3 to 120 seconds pass.
    const auto seconds = remaining.is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(remaining.get<std::uint64_t>(), 1000))
                             : remaining.get<std::int64_t>();
    if (seconds <= 2 || seconds > 120) {
        fail(kInvalid);
    }
    s.leaseToken = token.get<std::string>();
    // Each renewed token is added, so every one stays masked until finishJob clears the list.
    s.jobSecrets.emplace_back(*s.leaseToken);
    // The margin makes the lease end locally before it ends on the service, e.g. 30 s with a 5 s
    // margin gives 25 s.
    const auto usable = std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds)) - s.options.leaseMargin;
    s.leaseDeadline = s.clock.monotonicNow() + usable;
    s.leaseExpiresAt = s.clock.utcNow() + usable;
    // Stops the previous lease timer before starting one for the renewed lease.
    s.leaseStop.fire();
    s.leaseStop = CancelSignal();
    detach(leaseTimer(self, usable, s.leaseStop));
}

// Shared by request() and its exchange: `ended` tells a late exchange that the race is over, and
// `client` lets request() close whatever the exchange opened.
struct RequestRun {
    bool ended = false;
    std::shared_ptr<HttpClient> client;
};

// `cleanup` marks release requests sent after cancellation: they skip check() and cannot be
// stopped by the cancel signal.
struct Call {
    std::string method;
    std::string path;
    std::optional<Json> body;
    bool cleanup = false;
};

// The values below are built in plain functions, outside the coroutines: g++ 12 miscompiles braced
// initialisers in coroutine bodies.
Call call(std::string method, std::string path, std::optional<Json> body = std::nullopt, bool cleanup = false) {
    return Call{std::move(method), std::move(path), std::move(body), cleanup};
}

/// `call` as a request to the service at `origin`, signed in with `token`.
HttpRequest serviceRequest(const Call& call, const std::string& origin, const std::string& token) {
    HttpRequest request{.method = call.method, .url = origin + call.path};
    // Each POST changes the service's state: it may reach the service once only.
    request.sendOnce = call.method == "POST";
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = QByteArray::fromStdString(dumpCompact(*call.body));
    }
    return request;
}

Json leaseBody(const std::string& leaseToken) {
    return Json{{"lease_token", leaseToken}};
}

// The fixed ids make a repeated certificate POST identical to its first attempt; F100 goes as hex
// and the backend id as Base64.
Json certificateBody(const State& s, const std::string& family, QByteArrayView backendId) {
    return {{"lease_token", *s.leaseToken},       {"operation_id", s.certificateOperationId},
            {"connection_id", s.connectionId},    {"family", family},
            {"f100", hexBytes(s.context.f100())}, {"backend_id", encodeBase64(backendId)}};
}

Json proofBody(const State& s, QByteArrayView challenge) {
    return {{"lease_token", *s.leaseToken},
            {"operation_id", s.proofOperationId},
            {"connection_id", s.connectionId},
            {"challenge", encodeBase64(challenge)}};
}

Json roleMember(int role) {
    return {{"role", role}};
}

// Fetches a fresh ID token, sends one request and turns the reply into JSON or a failure;
// request() races this against its deadline and the cancellation.
[[nodiscard]] QCoro::Task<Json> exchange(StatePtr self, std::shared_ptr<RequestRun> run, Call call, microseconds end) {
    auto& s = *self;
    std::string token;
    try {
        auto pending = s.idTokenSource();
        token = co_await std::move(pending);
    } catch (...) {
        fail("signInRequired");
    }
    // The race may have ended while the token was being fetched; no request is started then.
    if (run->ended) {
        fail(kUnavailable);
    }
    if (!call.cleanup) {
        check(s);
    }
    // A token that is too long or not shaped like a JWT is never sent; it counts as needing a new
    // sign-in.
    if (token.size() > kMaxTokenLength || !isTokenShaped(token)) {
        fail("signInRequired");
    }
    run->client = s.options.httpClientFactory();
    // Registered so that stopRequests() can close it while the reply is awaited.
    s.openClients.insert(run->client);

    HttpRequest request = serviceRequest(call, s.origin, token);
    // The caller's deadline governs; this one only keeps the reply from outliving it.
    request.timeout = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(end - s.clock.monotonicNow()));
    request.maxResponseBytes = kMaxAnswerBytes;
    auto client = run->client;
    auto sent = client->send(std::move(request));
    const auto response = co_await std::move(sent);

    Json answer;
    try {
        // Every reply, error or not, must be a JSON object; otherwise invalidCompanyResponse.
        answer = parseJson(response.body.toStdString(), "company answer");
    } catch (const FormatError&) {
        fail(kInvalid);
    }
    if (!answer.is_object()) {
        fail(kInvalid);
    }
    if (response.status == 200) {
        co_return answer;
    }
    const auto& code = memberOrNull(answer, "error");
    // A well-formed service code becomes the failure's code; anything else is
    // companyRequestRejected.
    if (isServiceCode(code)) {
        throw MercedesCompanyException(code.get<std::string>());
    }
    fail("companyRequestRejected");
}

/// A cancelled job stops its requests with the failure that stopped the job.
std::optional<StopRequest> stopOf(const StatePtr& self) {
    State* raw = self.get();
    return StopRequest{self->cancelSignal, [raw] { return stopFailure(*raw); }};
}

// Service codes and stop failures pass through; oversized or malformed replies become
// invalidCompanyResponse, and anything else becomes companyResponseUnavailable.
std::exception_ptr mapped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MercedesCompanyException&) {
        return error;
    } catch (const HttpResponseTooLarge&) {
        return std::make_exception_ptr(MercedesCompanyException(kInvalid));
    } catch (const FormatError&) {
        return std::make_exception_ptr(MercedesCompanyException(kInvalid));
    } catch (...) {
        return std::make_exception_ptr(MercedesCompanyException(kUnavailable));
    }
}

// The end is the earlier of requestTimeout from now and the caller's deadline; with under 1 µs
// left the request fails as unavailable without being sent.
[[nodiscard]] QCoro::Task<Json> request(StatePtr self, Call call, std::optional<microseconds> deadline = {}) {
    auto& s = *self;
    if (!call.cleanup) {
        check(s);
    }
    const auto now = s.clock.monotonicNow();
    auto end = now + std::chrono::duration_cast<microseconds>(s.options.requestTimeout);
    if (deadline && *deadline < end) {
        end = *deadline;
    }
    if (end - now < microseconds(1)) {
        fail(kUnavailable);
    }
    auto run = std::make_shared<RequestRun>();
    // The exchange's result is routed into `outcome`, and the race below decides how long this
    // request waits for it.
    Deferred<Json> outcome;
    const bool cleanup = call.cleanup;
    (void)detail::settleFrom(exchange(self, run, std::move(call), end), outcome);

    const auto limit = std::chrono::ceil<milliseconds>(end - now);
    // Cleanup requests race only the deadline, because cancelState() has already fired the cancel
    // signal they would otherwise lose to.
    auto racing = raceDeadline(outcome, limit, "Company request timed out.", s.clock,
                               cleanup ? std::nullopt : stopOf(self));
    auto settledTask = settled(std::move(racing));
    const auto answer = co_await std::move(settledTask);
    // The request is over either way: abort its reply now, so that a repeat never overlaps it.
    run->ended = true;
    if (run->client) {
        s.openClients.erase(run->client);
        run->client->close();
    }
    if (answer.failure) {
        std::rethrow_exception(mapped(answer.failure));
    }
    co_return *answer.value;
}

/// A POST that is made once more when its answer did not arrive, within one recovery window.
[[nodiscard]] QCoro::Task<Json> recoverable(StatePtr self, std::string path, Json body) {
    // Only companyResponseUnavailable is retried, and only while the window lasts; a refusal from
    // the service is final. Both attempts share the one window.
    const auto window = self->clock.monotonicNow() +
                        std::chrono::duration_cast<microseconds>(self->options.recoveryWindow);
    try {
        auto first = call("POST", path, body);
        auto answerTask = request(self, std::move(first), window);
        auto answer = co_await std::move(answerTask);
        co_return answer;
    } catch (const MercedesCompanyException& e) {
        if (e.code() != kUnavailable || self->clock.monotonicNow() >= window) {
            throw;
        }
    }
    auto repeat = call("POST", path, body);
    auto repeated = request(self, std::move(repeat), window);
    co_return co_await std::move(repeated);
}

// heartbeatRunning keeps beats from overlapping when a reply takes longer than the interval. Any
// failure, or a reply that is no longer active, loses the lease unless the job is already
// cancelled or failed.
[[nodiscard]] QCoro::Task<> heartbeat(StatePtr self) {
    auto& s = *self;
    if (s.cancelled || s.failure || s.heartbeatRunning) {
        co_return;
    }
    s.heartbeatRunning = true;
    try {
        check(s);
        auto beat = call("POST", "/v1/jobs/" + *s.jobId + "/heartbeat", leaseBody(s.leaseToken.value_or("")));
        auto beaten = request(self, std::move(beat));
        auto reply = co_await std::move(beaten);
        // A reply that arrives after a cancellation is ignored.
        if (!s.cancelled) {
            accept(self, reply);
            if (memberOrNull(reply, "state") != "active") {
                loseLease(s);
            }
        }
    } catch (...) {
        loseLease(s);
    }
    s.heartbeatRunning = false;
}

// Each beat is detached so that a slow reply does not delay the next tick; the loop ends when
// `stop` fires.
[[nodiscard]] QCoro::Task<> heartbeatLoop(StatePtr self, CancelSignal stop) {
    while (true) {
        auto dueTask = self->clock.sleep(self->options.heartbeatInterval, stop);
        const bool due = co_await std::move(dueTask);
        if (!due) {
            co_return;
        }
        detach(heartbeat(self));
    }
}

[[nodiscard]] QCoro::Task<> reserveJob(StatePtr self) {
    auto& s = *self;
    check(s);
    // Runs once per object: a second call fails with StateError, even after the first one failed.
    if (s.reserveStarted) {
        throw StateError("Company admission already started.");
    }
    s.reserveStarted = true;
    progress(s, "Checking Mercedes authorization");
    auto enroll = call("POST", "/v1/enroll", Json::object());
    auto enrolledTask = request(self, std::move(enroll));
    const auto enrolled = co_await std::move(enrolledTask);
    // Only a JSON true counts as approval, and below as readiness.
    if (memberOrNull(enrolled, "approved") != true) {
        fail(kInvalid);
    }
    auto readiness = call("GET", "/v1/status");
    auto statusTask = request(self, std::move(readiness));
    const auto status = co_await std::move(statusTask);
    if (memberOrNull(status, "ready") != true) {
        fail("companySessionNotReady");
    }
    // Kept so that finishJob can repeat the creation if its answer never arrived.
    s.jobRequest = jobRequestBody(s.requestId, s.context.vin(), s.context.testId());
    auto created = recoverable(self, "/v1/jobs", *s.jobRequest);
    auto reply = co_await std::move(created);
    s.jobId = identifier(memberOrNull(reply, "job_id"));
    s.serverInstance = identifier(memberOrNull(reply, "server_instance"));

    const auto waitStart = s.clock.monotonicNow();
    while (true) {
        check(s);
        // Validates the reply and, once the job is active, stores the lease and starts its timer.
        accept(self, reply);
        const auto& state = memberOrNull(reply, "state");
        const auto& position = memberOrNull(reply, "queue_position");
        Json members = Json::object();
        if (isJsonInteger(position)) {
            members["queue_position"] = position;
        }
        const bool active = state == "active";
        report(s, active ? "active" : "queued", members);
        if (active) {
            break;
        }
        // Any state other than queued or active means the job is gone.
        if (state != "queued") {
            fail(kLeaseLost);
        }
        // queueWaitLimit counts from the creation reply, not from enrollment.
        if (s.clock.monotonicNow() - waitStart >= s.options.queueWaitLimit) {
            fail("companyQueueWaitExpired");
        }
        // A queue position is shown only when it is an integer from 1 to 64.
        const bool shown = isJsonInteger(position) && position >= 1 && position <= 64;
        progress(s, shown ? "Waiting for Mercedes authorization (position " + position.dump() + ")"
                          : "Waiting for Mercedes authorization");
        auto sleptTask = s.clock.sleep(s.options.pollInterval, s.cancelSignal);
        co_await std::move(sleptTask);
        // Catches a cancellation that woke the sleep early.
        check(s);
        auto poll = call("GET", "/v1/jobs/" + *s.jobId);
        auto polled = request(self, std::move(poll));
        reply = co_await std::move(polled);
    }
    // The heartbeat starts only once the job is active and holds a lease.
    s.heartbeatStop = CancelSignal();
    detach(heartbeatLoop(self, s.heartbeatStop));
    progress(s, "Preparing secure Mercedes authorization");
}

// The request must name the context's VIN and family and a 20-byte backend id, and every later
// call must repeat the same combination; otherwise vehicleBindingChanged.
[[nodiscard]] QCoro::Task<ZenZefiDiagnosticCertificate> selectCertificate(StatePtr self, QByteArray backendId,
                                                                          std::string family, std::string vin) {
    auto& s = *self;
    check(s);
    if (!s.leaseToken || vin != s.context.vin() || family != s.context.family() || backendId.size() != 20) {
        fail(kBinding);
    }
    const auto binding = encodeBase64(backendId) + "/" + family + "/" + vin;
    if (s.certificateBinding && *s.certificateBinding != binding) {
        fail(kBinding);
    }
    s.certificateBinding = binding;
    auto selected = recoverable(self, "/v1/jobs/" + *s.jobId + "/certificate", certificateBody(s, family, backendId));
    const auto reply = co_await std::move(selected);
    check(s);
    const auto& role = memberOrNull(reply, "role");
    // The role must be 1 to 127, the serial 1 to 16 bytes and the certificate 1 to 65535 bytes.
    if (!isJsonInteger(role) || role < 1 || role > 127) {
        fail(kInvalid);
    }
    ZenZefiDiagnosticCertificate certificate;
    certificate.role = role.get<int>();
    certificate.serial = binary(memberOrNull(reply, "serial"), 16);
    certificate.certificate = binary(memberOrNull(reply, "certificate"));
    // obtainProof checks the caller's serial against this hash.
    s.serialSha256 = sha256Hex(certificate.serial);
    s.certificate = certificate;
    s.jobSecrets.emplace_back(certificate.certificate.toStdString());
    report(s, "certificateSelected", roleMember(certificate.role));
    co_return certificate;
}

// Needs a selected certificate with the same backend id and serial, and a challenge of 1 to 65535
// bytes.
[[nodiscard]] QCoro::Task<QByteArray> obtainProof(StatePtr self, QByteArray backendId, QByteArray challenge,
                                                  QByteArray serial) {
    auto& s = *self;
    check(s);
    const bool bound = s.certificate && s.leaseToken && s.certificateBinding &&
                       s.certificateBinding->starts_with(encodeBase64(backendId) + "/") &&
                       s.serialSha256 == sha256Hex(serial) && !challenge.isEmpty() && challenge.size() <= 65535;
    if (!bound) {
        fail(kBinding);
    }
    const auto challengeHash = sha256Hex(challenge);
    // The first challenge is pinned: asking for it again is allowed, but a different one fails
    // with freshVehicleConnectionRequired.
    if (s.challengeSha256 && *s.challengeSha256 != challengeHash) {
        fail("freshVehicleConnectionRequired");
    }
    s.challengeSha256 = challengeHash;
    auto proven = recoverable(self, "/v1/jobs/" + *s.jobId + "/proof", proofBody(s, challenge));
    const auto reply = co_await std::move(proven);
    check(s);
    auto proof = binary(memberOrNull(reply, "proof"));
    s.jobSecrets.emplace_back(proof.toStdString());
    report(s, "proofReceived");
    co_return proof;
}

void cancelState(State& s) {
    s.cancelled = true;
    stopRequests(s);
}

// Cancels first so that heartbeats, timers and pending requests stop; the release requests that
// follow are cleanup calls and ignore that cancellation.
[[nodiscard]] QCoro::Task<> finishJob(StatePtr self, bool complete, Deferred<> done) {
    auto& s = *self;
    cancelState(s);
    try {
        if (!s.jobId && s.jobRequest) {
            // The creation was sent but its answer never came: the same request id names the
            // same job, so repeating it finds the job to release.
            auto create = call("POST", "/v1/jobs", *s.jobRequest, true);
            auto creating = request(self, std::move(create));
            const auto created = co_await std::move(creating);
            s.jobId = identifier(memberOrNull(created, "job_id"));
            s.serverInstance = identifier(memberOrNull(created, "server_instance"));
        }
        if (s.jobId) {
            Json reply;
            // A complete job that holds a lease is finished; any other job, including one that
            // never got a lease, is released with DELETE.
            if (complete && s.leaseToken) {
                auto finish = call("POST", "/v1/jobs/" + *s.jobId + "/finish", leaseBody(*s.leaseToken), true);
                auto finishing = request(self, std::move(finish));
                reply = co_await std::move(finishing);
            } else {
                auto release = call("DELETE", "/v1/jobs/" + *s.jobId, std::nullopt, true);
                auto releasing = request(self, std::move(release));
                reply = co_await std::move(releasing);
            }
            report(s, memberOrNull(reply, "state") == "completed" ? "completed" : "releaseRequested");
        }
    } catch (...) {
        report(s, "releaseUnconfirmedLeaseWillExpire");
    }
    s.certificate.reset();
    s.challengeSha256.reset();
    s.serialSha256.reset();
    s.certificateBinding.reset();
    s.leaseToken.reset();
    s.jobSecrets.clear();
    done.resolve();
}

} // namespace

std::string MercedesCompanyOptions::originFrom(const DeploymentSettings& settings) {
    return settings.requireText(kOriginSetting);
}

// The origin must be set and pass requireSecureOrigin; without an injected factory, HTTP clients
// use the options' clock.
MercedesCompanyCredentials::MercedesCompanyCredentials(MercedesCompanyContext context, IdTokenSource idTokenSource,
                                                       MercedesCompanyOptions options) {
    if (options.origin.empty()) {
        throw StateError(std::string("Deployment setting \"") + MercedesCompanyOptions::kOriginSetting +
                         "\" is not set.");
    }
    auto origin = requireSecureOrigin(options.origin);
    if (!options.httpClientFactory) {
        options.httpClientFactory = makeHttpClientFactory({.clock = options.clock});
    }
    m_state = std::make_shared<State>(std::move(context), std::move(idTokenSource), std::move(options));
    m_state->origin = std::move(origin);
}

// Only cancels; releasing the job on the service needs finish() or close().
MercedesCompanyCredentials::~MercedesCompanyCredentials() {
    if (m_state && !m_state->cancelled) {
        cancelState(*m_state);
    }
}

QCoro::Task<> MercedesCompanyCredentials::reserve() {
    return reserveJob(m_state);
}

void MercedesCompanyCredentials::check() {
    kelvara::check(*m_state);
}

QCoro::Task<ZenZefiDiagnosticCertificate>
MercedesCompanyCredentials::diagnosticCertificate(QByteArray backendId, std::string family, std::string vin) {
    return selectCertificate(m_state, std::move(backendId), std::move(family), std::move(vin));
}

QCoro::Task<QByteArray> MercedesCompanyCredentials::proofOfOwnership(QByteArray backendId, QByteArray challenge,
                                                                     QByteArray serial) {
    return obtainProof(m_state, std::move(backendId), std::move(challenge), std::move(serial));
}

void MercedesCompanyCredentials::cancel() {
    cancelState(*m_state);
}

// The first call decides: success counts only if nothing cancelled or failed the job. Later calls
// await the same release, and their argument is ignored.
QCoro::Task<> MercedesCompanyCredentials::finish(bool success) {
    auto& s = *m_state;
    if (!s.finishing) {
        const bool complete = success && !s.cancelled && !s.failure;
        s.finishing = Deferred<>();
        detach(finishJob(m_state, complete, *s.finishing));
    }
    return awaitDeferred(*s.finishing);
}

// The release runs detached, and since cancel() comes first it is a DELETE.
void MercedesCompanyCredentials::close() {
    cancel();
    detach(finish(false));
}

// Stops requests without setting `cancelled`.
void MercedesCompanyCredentials::stopRequests() {
    kelvara::stopRequests(*m_state);
}

const MercedesCompanyContext& MercedesCompanyCredentials::context() const {
    return m_state->context;
}

} // namespace kelvara
