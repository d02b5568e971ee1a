/*
 * Reads the payload of a user-pool identity token without checking its signature. decode splits
 * the token at its two dots, Base64url-decodes the middle part and keeps it as a JSON object in
 * m_claims, and the accessors then read single claims from it. Every decode failure is a
 * FormatError with reason sessionUnverified and a fixed message. A claim of the wrong type reads
 * as absent rather than failing.
 */
#include "cloud/aws/jwt_claims.h"

#include "core/error.h"
#include "core/text.h"

#include <QByteArray>

#include <cmath>

namespace kelvara {

JwtClaims JwtClaims::decode(std::string_view token) {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // Exactly two dots are required. With no first dot, second stays at npos, and a third dot
    // after the second is refused too, so "a.b" and "a.b.c.d" both fail.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        throw FormatError("The identity token is not a JSON Web Token.", ErrorReason::sessionUnverified);
    }
    const auto payload = token.substr(first + 1, second - first - 1);
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(payload.data(), static_cast<qsizetype>(payload.size())),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    // An empty payload, as in "a..c", is refused here as well, before any JSON parsing.
    if (!decoded || decoded.decoded.isEmpty()) {
        throw FormatError("The identity token's claims are not Base64url.", ErrorReason::sessionUnverified);
    }
    JwtClaims result;
    try {
        result.m_claims = parseJson(decoded.decoded.toStdString(), "identity token claims");
    } catch (const FormatError&) {
        // A token whose claims cannot be read is a session that cannot be verified.
        throw FormatError("The identity token's claims are not valid JSON.", ErrorReason::sessionUnverified);
    }
    if (!result.m_claims.is_object()) {
        throw FormatError("The identity token's claims are not a JSON object.", ErrorReason::sessionUnverified);
    }
    return result;
}

std::optional<UtcTime> JwtClaims::instantClaim(std::string_view name) const {
    // A claim that is no number in range reads as absent: the service decides in the end.
    const auto claim = m_claims.find(name);
    if (claim == m_claims.end() || !claim->is_number()) {
        return std::nullopt;
    }
    const double seconds = claim->get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) {
        return std::nullopt;
    }
    // Fractions are truncated, so 1700000000.9 reads as 1700000000. The 1e11 upper bound keeps the
    // cast within std::int64_t.
    return UtcTime(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::optional<UtcTime> JwtClaims::expiry() const {
    return instantClaim("exp");
}

std::optional<UtcTime> JwtClaims::issuedAt() const {
    return instantClaim("iat");
}

bool JwtClaims::isExpired(UtcTime now, std::chrono::seconds margin) const {
    const auto expires = expiry();
    // With exp at 1000 s and a 60 s margin, a now of 940 s already counts as expired.
    return expires && now + margin >= *expires;
}

std::vector<std::string> JwtClaims::groups() const {
    std::vector<std::string> names;
    const auto claim = m_claims.find("cognito:groups");
    if (claim == m_claims.end()) {
        return names;
    }
    auto add = [&names](std::string_view text) {
        std::size_t start = 0;
        // The <= lets an empty text or a trailing comma yield one empty piece, which the trim test
        // drops, so "a, b,,c," gives a, b and c.
        while (start <= text.size()) {
            const auto comma = text.find(',', start);
            const auto end = comma == std::string_view::npos ? text.size() : comma;
            if (auto name = trimmed(text.substr(start, end - start)); !name.empty()) {
                names.push_back(std::move(name));
            }
            start = end + 1;
        }
    };
    if (claim->is_string()) {
        add(claim->get<std::string>());
    } else if (claim->is_array()) {
        // Array items that are not strings are skipped, not treated as an error.
        for (const auto& item : *claim) {
            if (item.is_string()) {
                add(item.get<std::string>());
            }
        }
    }
    return names;
}

std::optional<std::string> JwtClaims::stringClaim(std::string_view name) const {
    const auto claim = m_claims.find(std::string(name));
    if (claim == m_claims.end() || !claim->is_string()) {
        return std::nullopt;
    }
    return claim->get<std::string>();
}

} // namespace kelvara
