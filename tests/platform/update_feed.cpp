#include "platform/update_feed.h"

#include <algorithm>

namespace kelvara::test {

QByteArray appcastXml(const std::vector<FeedRelease>& releases) {
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Kelvara Desktop</title>
)";
    for (const auto& release : releases) {
        xml += "<item><title>Version " + release.shortVersion + "</title>";
        xml += "<sparkle:version>" + release.version + "</sparkle:version>";
        xml += "<sparkle:shortVersionString>" + release.shortVersion + "</sparkle:shortVersionString>";
        xml += R"(<enclosure url=")" + release.url + R"(" type="application/vnd.debian.binary-package")";
        if (release.length) {
            xml += R"( length=")" + std::to_string(*release.length) + R"(")";
        }
        xml += R"( sparkle:os=")" + release.os + R"(" sparkle:edSignature=")" + release.signature +
               R"("/></item>)"
               "\n";
    }
    xml += "</channel></rss>\n";
    return QByteArray::fromStdString(xml);
}

UpdateServer::UpdateServer(const TestSigningKey& key, QByteArray packageBytes) : package(std::move(packageBytes)) {
    release.url = server.origin() + "/kelvara.deb";
    release.length = package.size();
    release.signature = key.sign(package);
    packageReply.body = package;
    server.setHandler([this](const localcloud::HttpRequestSeen& request) {
        if (request.path == "/appcast.xml") {
            localcloud::HttpReply feed;
            feed.body = appcastXml({release});
            return feed;
        }
        if (request.path == "/kelvara.deb") {
            return packageReply;
        }
        return localcloud::HttpReply{.status = 404};
    });
}

int UpdateServer::packageRequests() const {
    const auto& requests = server.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [](const auto& request) { return request.path == "/kelvara.deb"; }));
}

QCoro::Task<bool> ScriptedPrompt::offerUpdate(UpdateOffer offer) {
    offers.push_back(std::move(offer));
    co_return accept;
}

} // namespace kelvara::test
