#include "cloud/voucher_service.h"

#include "core/json.h"
#include "core/text.h"

#include <charconv>

namespace kelvara {
namespace {

HttpHeaders voucherHeaders(const std::string& idToken, bool withBody) {
    HttpHeaders headers{{"Authorization", idToken}};
    if (withBody) {
        headers.emplace_back("Content-Type", "application/json");
    }
    return headers;
}

QByteArray redeemBody(const std::string& code) {
    Json body = Json::object();
    body["voucherCode"] = toUpperAscii(trimmed(code));
    return QByteArray::fromStdString(dumpCompact(body));
}

std::optional<std::int64_t> decimalInteger(const std::string& text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || begin == end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

VoucherService::VoucherService(const DeploymentSettings& settings, HttpClientFactory httpFactory)
    : m_client(httpFactory()) {
    try {
        m_baseUrl = settings.requireText(kBaseUrlSetting);
        while (!m_baseUrl.empty() && m_baseUrl.back() == '/') {
            m_baseUrl.pop_back();
        }
        requireSecureUrl(m_baseUrl);
    } catch (...) {
        m_settingProblem = std::current_exception();
    }
}

VoucherService::~VoucherService() {
    m_client->close();
}

std::optional<std::int64_t> VoucherService::remaining(const HttpResponse& response) {
    if (response.status != 200) {
        throw HttpClientError("Voucher service returned HTTP " + std::to_string(response.status));
    }
    const Json answer = parseJson(response.body.toStdString(), "voucher service answer");
    if (!answer.is_object()) {
        throw FormatError("The voucher service answer is not a JSON object.");
    }
    const auto member = answer.find("remainingTests");
    if (member == answer.end() || member->is_null()) {
        return std::nullopt;
    }
    // The number 7 and the text "7" both mean 7; 7.5 or "seven" mean nothing.
    return decimalInteger(jsonText(*member));
}

QCoro::Task<std::optional<std::int64_t>> VoucherService::balance(std::string idToken) {
    auto sendTask = send("GET", "/voucher/balance", std::move(idToken), std::nullopt);
    co_return co_await std::move(sendTask);
}

QCoro::Task<std::optional<std::int64_t>> VoucherService::redeem(std::string code, std::string idToken) {
    auto sendTask = send("POST", "/voucher/redeem", std::move(idToken), redeemBody(code));
    co_return co_await std::move(sendTask);
}

QCoro::Task<std::optional<std::int64_t>> VoucherService::consume(std::string idToken) {
    auto sendTask = send("POST", "/voucher/consume", std::move(idToken), QByteArray());
    co_return co_await std::move(sendTask);
}

QCoro::Task<std::optional<std::int64_t>> VoucherService::send(std::string method, std::string route,
                                                              std::string idToken, std::optional<QByteArray> body) {
    if (m_settingProblem) {
        std::rethrow_exception(m_settingProblem);
    }
    HttpRequest request;
    request.method = std::move(method);
    request.url = m_baseUrl + route;
    request.headers = voucherHeaders(idToken, body.has_value());
    request.body = std::move(body);
    request.timeout = kRequestTimeout;
    // Redemption and consumption change the balance: a repeat would spend a second voucher or test.
    request.sendOnce = request.method == "POST";
    auto sendTask = m_client->send(std::move(request));
    const HttpResponse response = co_await std::move(sendTask);
    co_return remaining(response);
}

} // namespace kelvara
