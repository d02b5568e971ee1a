#include "cloud/fake_routes.h"

namespace kelvara::test {

void FakeRoutes::answer(const std::string& path, localcloud::HttpReply reply) {
    answerWith(path, [reply](const localcloud::HttpRequestSeen&) { return reply; });
}

void FakeRoutes::answerJson(const std::string& path, int status, const std::string& body) {
    answer(path, localcloud::HttpReply::json(status, body));
}

void FakeRoutes::answerWith(const std::string& path, Handler handler) {
    m_handlers[kStage + path] = std::move(handler);
}

localcloud::HttpReply FakeRoutes::operator()(const localcloud::HttpRequestSeen& request) {
    m_requests.push_back(request);
    const auto found = m_handlers.find(request.path);
    return found == m_handlers.end() ? localcloud::HttpReply::json(404, R"({"message":"Not Found"})")
                                     : found->second(request);
}

std::vector<localcloud::HttpRequestSeen> FakeRoutes::requestsTo(const std::string& path) const {
    std::vector<localcloud::HttpRequestSeen> matching;
    for (const auto& request : m_requests) {
        if (request.path == kStage + path) {
            matching.push_back(request);
        }
    }
    return matching;
}

} // namespace kelvara::test
