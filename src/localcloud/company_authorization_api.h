#pragma once

#include "core/clock.h"
#include "localcloud/company_grant.h"
#include "localcloud/local_https_server.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kelvara::localcloud {

class LocalIdentityService;

/// The company authorization service below "/v1" for accounts signed in at the identity service
/// ("Authorization: Bearer <ID token>"): every account is approved, a job for the granted VIN is
/// active at once under a lease renewed by heartbeats, and it hands out the grant's certificate
/// and proof. A job for another VIN, or any job without a grant, is refused with a code the
/// client shows.
class CompanyAuthorizationApi {
public:
    static constexpr std::chrono::seconds kLease{60};
    static constexpr std::size_t kMaxJobs = 64;
    static constexpr std::size_t kMaxBodyBytes = 192 * 1024;

    CompanyAuthorizationApi(const LocalIdentityService& identity, std::optional<CompanyGrant> grant,
                            Clock& clock = Clock::system());

    std::optional<HttpReply> route(const HttpRequestSeen& request);

private:
    struct Job {
        std::string id{};
        std::string requestId{};
        std::string email{};
        std::string vin{};
        std::string state{}; ///< "active", "expired", "completed", "released"
        std::string leaseToken{};
        std::chrono::microseconds leaseEnd{};
    };

    HttpReply createJob(const std::string& email, const HttpRequestSeen& request);
    HttpReply jobRoute(Job& job, const std::string& operation, const HttpRequestSeen& request);
    HttpReply certificate(const Json& body) const;
    HttpReply proof(const Json& body) const;
    HttpReply jobReply(Job& job);
    /// False (and the job expired) when the lease ran out or the token is not the job's.
    bool holdsLease(Job& job, const Json& body);
    void renew(Job& job);
    bool makeRoom();

    const LocalIdentityService& m_identity;
    std::optional<CompanyGrant> m_grant;
    Clock& m_clock;
    std::string m_serverInstance;
    std::map<std::string, Job> m_jobs;
};

} // namespace kelvara::localcloud
