#include "kit/test_jwt.h"

#include <QByteArray>

namespace kelvara::test {
namespace {

std::string base64Url(const std::string& text) {
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

} // namespace

std::string makeTestJwt(const Json& claims) {
    return base64Url(R"({"kid":"test","alg":"RS256"})") + "." + base64Url(dumpCompact(claims)) + "." +
           base64Url("signature-not-checked-by-the-client");
}

} // namespace kelvara::test
