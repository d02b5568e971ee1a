#pragma once

#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "platform/test_package.h"
#include "platform/test_signing_key.h"
#include "platform/update/appcast_updater.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// One release as an appcast item writes it.
struct FeedRelease {
    std::string version{"0.2.16.18"};
    std::string shortVersion{"0.2.16"};
    std::string os{"linux"};
    std::string url{}; ///< the package address
    std::optional<std::int64_t> length{};
    std::string signature{};
};

/// An RSS appcast of `releases`: versions as elements, the rest as enclosure attributes.
QByteArray appcastXml(const std::vector<FeedRelease>& releases);

/// A loopback update server: "/appcast.xml" lists one release of `package` (by default the
/// update 0.2.16.18 of this program) at "/kelvara.deb", signed by `key`; tests change the release
/// or the package's reply before a check.
struct UpdateServer {
    explicit UpdateServer(const TestSigningKey& key, QByteArray packageBytes = buildTestPackage());

    std::string feedUrl() const { return server.origin() + "/appcast.xml"; }
    /// The requests for the package so far.
    int packageRequests() const;

    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    QByteArray package;
    FeedRelease release;
    localcloud::HttpReply packageReply;
};

/// Answers every question as scripted and records what it was shown.
class ScriptedPrompt final : public UpdatePrompt {
public:
    QCoro::Task<bool> offerUpdate(UpdateOffer offer) override;
    void showUpToDate(const std::string& appName) override { upToDate.push_back(appName); }
    void showFailure(const std::string& text) override { failures.push_back(text); }

    bool accept = true;
    std::vector<UpdateOffer> offers;
    std::vector<std::string> upToDate;
    std::vector<std::string> failures;
};

} // namespace kelvara::test
