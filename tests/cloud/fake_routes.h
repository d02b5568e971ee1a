#pragma once

#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvara::test {

/// One API of a loopback fake server (the report API, the voucher API): the answer is set per
/// path below the stage (status, body, delay, or no answer at all), unknown paths get 404, and
/// every request is kept. Serves as the handler of a localcloud::LocalHttpsServer; one server per client
/// certificate list, since clients that trust several test certificates cannot tell them apart.
class FakeRoutes {
public:
    static constexpr const char* kStage = "/dev";
    using Handler = std::function<localcloud::HttpReply(const localcloud::HttpRequestSeen&)>;

    /// Sets the answer for `path` ("" for the stage itself).
    void answer(const std::string& path, localcloud::HttpReply reply);
    void answerJson(const std::string& path, int status, const std::string& body);
    /// Answers `path` by calling `handler` for each request (to act while a request is under way).
    void answerWith(const std::string& path, Handler handler);

    localcloud::HttpReply operator()(const localcloud::HttpRequestSeen& request);
    /// A handler for localcloud::LocalHttpsServer that serves these routes for as long as they live.
    Handler handler() {
        return [this](const localcloud::HttpRequestSeen& request) { return (*this)(request); };
    }

    const std::vector<localcloud::HttpRequestSeen>& requests() const { return m_requests; }
    /// The requests to `path`, in order.
    std::vector<localcloud::HttpRequestSeen> requestsTo(const std::string& path) const;

private:
    std::map<std::string, Handler> m_handlers;
    std::vector<localcloud::HttpRequestSeen> m_requests;
};

} // namespace kelvara::test
