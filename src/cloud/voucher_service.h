#pragma once

#include "core/deployment_settings.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

/// The client of the maker's voucher API. Each call takes the raw ID token, sent unchanged as the
/// "Authorization" header, and returns the remaining tests (none when the answer gives no whole
/// number).
class VoucherService {
public:
    static constexpr const char* kBaseUrlSetting = "voucherApiBaseUrl";
    static constexpr std::chrono::seconds kRequestTimeout{20};

    /// The base URL comes from the deployment settings; when it is missing, every call fails with
    /// the setting's name, and nothing else is affected.
    VoucherService(const DeploymentSettings& settings, HttpClientFactory httpFactory);
    ~VoucherService();
    VoucherService(const VoucherService&) = delete;
    VoucherService& operator=(const VoucherService&) = delete;

    [[nodiscard]] QCoro::Task<std::optional<std::int64_t>> balance(std::string idToken);
    /// Sends the code trimmed and upper-cased.
    [[nodiscard]] QCoro::Task<std::optional<std::int64_t>> redeem(std::string code, std::string idToken);
    [[nodiscard]] QCoro::Task<std::optional<std::int64_t>> consume(std::string idToken);

    /// Status 200: "remainingTests" of the JSON object read as a decimal integer, else none.
    /// Any other status: HttpClientError "Voucher service returned HTTP <status>".
    static std::optional<std::int64_t> remaining(const HttpResponse& response);

private:
    [[nodiscard]] QCoro::Task<std::optional<std::int64_t>> send(std::string method, std::string route,
                                                                std::string idToken, std::optional<QByteArray> body);

    std::string m_baseUrl;
    std::exception_ptr m_settingProblem;
    std::shared_ptr<HttpClient> m_client;
};

} // namespace kelvara
