#pragma once

// Header-only for the same reason as the scripted HTTP client: the support library does not link
// the platform library.

#include "core/json.h"
#include "cloud/mercedes_company_credentials.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "platform/scripted_http_client.h"

#include <QByteArray>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::test {

/// The company authorization service on a manual clock: one job for one VIN that is granted at
/// once, hands out one certificate and one proof. Each route answers from its queue first, then
/// with its default answer; an unknown route answers 404.
class FakeCompanyService {
public:
    using Step = ScriptedHttp::Step;

    static constexpr const char* kOrigin = "https://auth.example.com";
    static constexpr const char* kJob = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kServer = "fedcba9876543210fedcba9876543210";
    static constexpr const char* kLease = "lease_TOKEN-0123456789abcdefghijklmnop";

    /// What the service hands out for the job of `vin`.
    struct Grant {
        std::string vin{};
        QByteArray certificate{"CERT"};
        QByteArray serial{QByteArray::fromHex("0ABCDE")};
        int role{3};
        QByteArray proof{"PROOF"};
    };

    explicit FakeCompanyService(Grant grant) : m_grant(std::move(grant)) {
        const std::string job = std::string("/v1/jobs/") + kJob;
        defaults = {
            {"POST /v1/enroll", Step::answer(200, R"({"approved":true})")},
            {"GET /v1/status", Step::answer(200, R"({"ready":true})")},
            {"POST /v1/jobs", Step::answer(200, jobReply(m_grant.vin, "active"))},
            {"GET " + job, Step::answer(200, jobReply(m_grant.vin, "active"))},
            {"POST " + job + "/heartbeat", Step::answer(200, jobReply(m_grant.vin, "active"))},
            {"POST " + job + "/certificate", Step::answer(200, certificateReply())},
            {"POST " + job + "/proof", Step::answer(200, proofReply())},
            {"POST " + job + "/finish", Step::answer(200, R"({"state":"completed"})")},
            {"DELETE " + job, Step::answer(200, R"({"state":"released"})")},
        };
        http.setHandler([this](const HttpRequest& request) {
            auto& queue = queued[routeOf(request)];
            if (!queue.empty()) {
                auto step = queue.front();
                queue.pop_front();
                return step;
            }
            const auto it = defaults.find(routeOf(request));
            return it == defaults.end() ? Step::answer(404, R"({"error":"notFound"})") : it->second;
        });
    }

    /// "POST /v1/jobs", the method and the path after the origin.
    static std::string routeOf(const HttpRequest& request) {
        return request.method + " " + request.url.substr(std::string(kOrigin).size());
    }

    std::vector<std::string> routes() const {
        std::vector<std::string> result;
        for (const auto& sent : http.sent()) {
            result.push_back(routeOf(sent.request));
        }
        return result;
    }

    /// A job reply for `vin` in `state`; an active job carries its lease.
    static std::string jobReply(const std::string& vin, const std::string& state, Json extra = Json::object()) {
        Json reply = {{"job_id", kJob}, {"server_instance", kServer}, {"vin", vin}, {"state", state}};
        if (state == "active") {
            reply["lease_token"] = kLease;
            reply["lease_remaining_seconds"] = 60;
        }
        for (const auto& [key, value] : extra.items()) {
            reply[key] = value;
        }
        return reply.dump();
    }

    std::string certificateReply() const {
        return Json{{"role", m_grant.role},
                    {"serial", m_grant.serial.toBase64().toStdString()},
                    {"certificate", m_grant.certificate.toBase64().toStdString()}}
            .dump();
    }

    std::string proofReply() const { return Json{{"proof", m_grant.proof.toBase64().toStdString()}}.dump(); }

    /// Options aimed at this service; heartbeats only when the test advances the clock that far.
    MercedesCompanyOptions options() {
        MercedesCompanyOptions options;
        options.origin = kOrigin;
        options.httpClientFactory = http.factory();
        options.clock = &clock;
        return options;
    }

    /// Credentials for `context` against this service, signed in with `token`.
    std::shared_ptr<MercedesCompanyCredentials> credentials(MercedesCompanyContext context,
                                                            std::string token = "aaa.bbb.ccc") {
        return std::make_shared<MercedesCompanyCredentials>(
            std::move(context), [token] { return signedIn(token); }, options());
    }

    ManualClock clock; // first: outlives every sleeper of the clients
    ScriptedHttp http{clock};
    std::map<std::string, std::deque<Step>> queued;
    std::map<std::string, Step> defaults;

private:
    static QCoro::Task<std::string> signedIn(std::string token) { co_return token; }

    Grant m_grant;
};

} // namespace kelvara::test
