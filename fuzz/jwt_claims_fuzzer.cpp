// Identity tokens as the identity service hands them out, read for their claims.

#include "cloud/aws/jwt_claims.h"
#include "core/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    try {
        const JwtClaims claims = JwtClaims::decode(fuzz::text(data, size));
        (void)claims.expiry();
        (void)claims.isExpired(utcNow(), std::chrono::seconds(60));
        (void)claims.groups();
        (void)claims.stringClaim("email");
    } catch (const FormatError&) {}
    return 0;
}
