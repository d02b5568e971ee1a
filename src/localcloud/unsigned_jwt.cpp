#include "localcloud/unsigned_jwt.h"

#include "core/error.h"

#include <QByteArray>

namespace kelvara::localcloud {
namespace {

std::string base64Url(const std::string& text) {
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

} // namespace

std::string makeUnsignedJwt(const Json& claims) {
    return base64Url(R"({"kid":"local","alg":"RS256"})") + "." + base64Url(dumpCompact(claims)) + "." +
           base64Url("signature-not-checked-by-the-client");
}

Json unsignedJwtClaims(const std::string& token) {
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    if (first == std::string::npos || last == first) {
        throw FormatError("The token has no claims.");
    }
    const auto claims = QByteArray::fromBase64(QByteArray::fromStdString(token.substr(first + 1, last - first - 1)),
                                               QByteArray::Base64UrlEncoding);
    Json parsed = parseJson(claims.toStdString(), "token claims");
    if (!parsed.is_object()) {
        throw FormatError("The token claims are not a JSON object.");
    }
    return parsed;
}

} // namespace kelvara::localcloud
