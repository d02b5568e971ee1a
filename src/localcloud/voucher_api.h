#pragma once

#include "localcloud/local_https_server.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kelvara::localcloud {

class LocalIdentityService;

/// The voucher API below "<prefix>/voucher": the balance of the signed-in account (the raw ID
/// token is the "Authorization" header), redeeming a code (each code once, for
/// `kTestsPerVoucher` tests) and consuming one test after a report.
class VoucherApi {
public:
    static constexpr std::int64_t kTestsPerVoucher = 10;
    static constexpr std::size_t kMaxBodyBytes = 4096;

    VoucherApi(std::string prefix, const LocalIdentityService& identity);

    /// The balance an account starts with.
    void setBalance(const std::string& email, std::int64_t tests) { m_balances[email] = tests; }
    std::int64_t balance(const std::string& email) const;

    /// The answer when the request is for this API.
    std::optional<HttpReply> route(const HttpRequestSeen& request);

private:
    HttpReply redeem(const std::string& email, const HttpRequestSeen& request);
    HttpReply consume(const std::string& email);

    std::string m_prefix;
    const LocalIdentityService& m_identity;
    std::map<std::string, std::int64_t> m_balances;
    std::set<std::string> m_redeemedCodes;
};

} // namespace kelvara::localcloud
