#include "localcloud/voucher_api.h"

#include "core/json.h"
#include "localcloud/api_request.h"
#include "localcloud/local_identity_service.h"

#include <regex>

namespace kelvara::localcloud {
namespace {

HttpReply remainingReply(std::int64_t tests) {
    return HttpReply::json(200, dumpCompact(Json{{"remainingTests", tests}}));
}

} // namespace

VoucherApi::VoucherApi(std::string prefix, const LocalIdentityService& identity)
    : m_prefix(std::move(prefix)), m_identity(identity) {}

std::int64_t VoucherApi::balance(const std::string& email) const {
    const auto found = m_balances.find(email);
    return found == m_balances.end() ? 0 : found->second;
}

std::optional<HttpReply> VoucherApi::route(const HttpRequestSeen& request) {
    const auto below = routeBelow(request, m_prefix + "/voucher");
    if (!below) {
        return std::nullopt;
    }
    const auto email = m_identity.emailOfIdToken(request.header("authorization").value_or(""));
    if (!email) {
        return messageReply(401, "Unauthorized");
    }
    if (*below == "/balance" && request.method == "GET") {
        return remainingReply(balance(*email));
    }
    if (*below == "/redeem" && request.method == "POST") {
        return redeem(*email, request);
    }
    if (*below == "/consume" && request.method == "POST") {
        return consume(*email);
    }
    return messageReply(404, "Not Found");
}

HttpReply VoucherApi::redeem(const std::string& email, const HttpRequestSeen& request) {
    const auto body = jsonObjectBody(request, kMaxBodyBytes);
    const Json* code = body ? optionalMember(*body, "voucherCode") : nullptr;
    static const std::regex shape("[A-Z0-9-]{4,40}");
    if (!code || !code->is_string() || !std::regex_match(code->get<std::string>(), shape)) {
        return messageReply(400, "The voucher code is not valid.");
    }
    if (!m_redeemedCodes.insert(code->get<std::string>()).second) {
        return messageReply(409, "The voucher code was already redeemed.");
    }
    m_balances[email] = balance(email) + kTestsPerVoucher;
    return remainingReply(m_balances[email]);
}

HttpReply VoucherApi::consume(const std::string& email) {
    if (balance(email) < 1) {
        return messageReply(409, "No tests remain.");
    }
    return remainingReply(--m_balances[email]);
}

} // namespace kelvara::localcloud
