#include "localcloud/company_authorization_api.h"

#include "core/hex.h"
#include "core/json.h"
#include "localcloud/api_request.h"
#include "localcloud/local_identity_service.h"
#include "platform/crypto.h"
#include "platform/strict_base64.h"

#include <regex>

namespace kelvara::localcloud {
namespace {

HttpReply refusal(int status, const std::string& code, const std::string& message) {
    return HttpReply::json(status, dumpCompact(Json{{"error", code}, {"message", message}}));
}

HttpReply answer(const Json& body) {
    return HttpReply::json(200, dumpCompact(body));
}

HttpReply badRequest(const std::string& message) {
    return refusal(400, "invalidCompanyRequest", message);
}

HttpReply leaseLost() {
    return refusal(409, "companyLeaseLostReconnectRequired", "The job's lease has ended.");
}

bool isHexId(const Json* value) {
    static const std::regex shape("[a-f0-9]{32}");
    return value && value->is_string() && std::regex_match(value->get<std::string>(), shape);
}

std::optional<QByteArray> base64Of(const Json& body, const char* member, qsizetype minimum, qsizetype maximum) {
    const auto text = optionalString(body, member);
    auto bytes = text ? decodeStrictBase64(*text) : std::nullopt;
    if (!bytes || bytes->size() < minimum || bytes->size() > maximum) {
        return std::nullopt;
    }
    return bytes;
}

std::string newLeaseToken() {
    return secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

} // namespace

CompanyAuthorizationApi::CompanyAuthorizationApi(const LocalIdentityService& identity,
                                                 std::optional<CompanyGrant> grant, Clock& clock)
    : m_identity(identity), m_grant(std::move(grant)), m_clock(clock),
      m_serverInstance(hexBytes(secureRandomBytes(16))) {}

std::optional<HttpReply> CompanyAuthorizationApi::route(const HttpRequestSeen& request) {
    const auto below = routeBelow(request, "/v1");
    if (!below) {
        return std::nullopt;
    }
    const std::string authorization = request.header("authorization").value_or("");
    const auto email = authorization.starts_with("Bearer ") ? m_identity.emailOfIdToken(authorization.substr(7))
                                                            : std::nullopt;
    if (!email) {
        return refusal(401, "invalidIdentityToken", "Sign in first.");
    }
    const std::string route = request.method + " " + *below;
    if (route == "POST /enroll") {
        return answer(Json{{"approved", true}});
    }
    if (route == "GET /status") {
        return answer(Json{{"ready", true}});
    }
    if (route == "POST /jobs") {
        return createJob(*email, request);
    }
    if (!below->starts_with("/jobs/")) {
        return refusal(404, "notFound", "No such route.");
    }
    const std::string rest = below->substr(6);
    const std::string jobId = rest.substr(0, rest.find('/'));
    const std::string operation = rest.size() > jobId.size() ? rest.substr(jobId.size()) : std::string();
    const auto job = m_jobs.find(jobId);
    if (job == m_jobs.end() || job->second.email != *email) {
        return refusal(404, "companyJobNotFound", "No such job.");
    }
    return jobRoute(job->second, operation, request);
}

HttpReply CompanyAuthorizationApi::createJob(const std::string& email, const HttpRequestSeen& request) {
    const auto body = jsonObjectBody(request, kMaxBodyBytes);
    if (!body || !isHexId(optionalMember(*body, "request_id")) || !optionalString(*body, "vin") ||
        !optionalString(*body, "diagnostic_reference")) {
        return badRequest("The job request needs request_id, vin and diagnostic_reference.");
    }
    if (!m_grant) {
        return refusal(503, "diagnosticCertificateMissing", "This local cloud was started without a company grant.");
    }
    const std::string vin = requireString(*body, "vin");
    if (vin != m_grant->vin) {
        return refusal(403, "noMatchingDiagnosticCertificate",
                       "No diagnostic certificate is granted for this vehicle.");
    }
    const std::string requestId = requireString(*body, "request_id");
    for (auto& [id, job] : m_jobs) {
        if (job.requestId == requestId && job.email == email) {
            return jobReply(job);
        }
    }
    if (!makeRoom()) {
        return refusal(429, "vehicleQueueFull", "Too many jobs are open.");
    }
    Job job{
        .id = hexBytes(secureRandomBytes(16)), .requestId = requestId, .email = email, .vin = vin, .state = "active"};
    renew(job);
    const std::string id = job.id;
    return jobReply(m_jobs[id] = std::move(job));
}

bool CompanyAuthorizationApi::makeRoom() {
    std::erase_if(m_jobs, [](const auto& entry) { return entry.second.state != "active"; });
    return m_jobs.size() < kMaxJobs;
}

HttpReply CompanyAuthorizationApi::jobRoute(Job& job, const std::string& operation, const HttpRequestSeen& request) {
    if (operation.empty() && request.method == "GET") {
        return jobReply(job);
    }
    if (operation.empty() && request.method == "DELETE") {
        job.state = "released";
        return answer(Json{{"state", "released"}});
    }
    if (request.method != "POST") {
        return refusal(405, "notFound", "No such route.");
    }
    const auto body = jsonObjectBody(request, kMaxBodyBytes);
    if (!body) {
        return badRequest("The request body is not a JSON object.");
    }
    if (!holdsLease(job, *body)) {
        return leaseLost();
    }
    if (operation == "/heartbeat") {
        renew(job);
        return jobReply(job);
    }
    if (operation == "/certificate") {
        return certificate(*body);
    }
    if (operation == "/proof") {
        return proof(*body);
    }
    if (operation == "/finish") {
        job.state = "completed";
        return answer(Json{{"state", "completed"}});
    }
    return refusal(404, "notFound", "No such route.");
}

bool CompanyAuthorizationApi::holdsLease(Job& job, const Json& body) {
    if (job.state == "active" && m_clock.monotonicNow() >= job.leaseEnd) {
        job.state = "expired";
    }
    return job.state == "active" && optionalString(body, "lease_token") == job.leaseToken;
}

void CompanyAuthorizationApi::renew(Job& job) {
    job.leaseToken = newLeaseToken();
    job.leaseEnd = m_clock.monotonicNow() + std::chrono::duration_cast<std::chrono::microseconds>(kLease);
}

HttpReply CompanyAuthorizationApi::certificate(const Json& body) const {
    const auto f100 = parseHexBytes(optionalString(body, "f100").value_or(""));
    if (!base64Of(body, "backend_id", 20, 20) || !f100 || f100->size() != 7 || !optionalString(body, "operation_id") ||
        !optionalString(body, "connection_id")) {
        return badRequest("The certificate request needs family, f100, backend_id, operation_id and connection_id.");
    }
    if (optionalString(body, "family") != m_grant->family) {
        return refusal(403, "noMatchingDiagnosticCertificate", "No diagnostic certificate is granted for this family.");
    }
    return answer(Json{{"role", m_grant->role},
                       {"serial", encodeBase64(m_grant->serial)},
                       {"certificate", encodeBase64(m_grant->certificate)}});
}

HttpReply CompanyAuthorizationApi::proof(const Json& body) const {
    if (!base64Of(body, "challenge", 1, 65535) || !optionalString(body, "operation_id") ||
        !optionalString(body, "connection_id")) {
        return badRequest("The proof request needs challenge, operation_id and connection_id.");
    }
    return answer(Json{{"proof", encodeBase64(m_grant->proof)}});
}

HttpReply CompanyAuthorizationApi::jobReply(Job& job) {
    Json reply{{"job_id", job.id}, {"server_instance", m_serverInstance}, {"vin", job.vin}};
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(job.leaseEnd - m_clock.monotonicNow());
    // The client takes a lease of two seconds or less for none at all.
    if (job.state == "active" && remaining.count() <= 2) {
        job.state = "expired";
    }
    reply["state"] = job.state;
    if (job.state == "active") {
        reply["lease_token"] = job.leaseToken;
        reply["lease_remaining_seconds"] = remaining.count();
    }
    return answer(reply);
}

} // namespace kelvara::localcloud
