// Error answers of the identity and cloud services and the voucher service's answers. A message
// that is UTF-8 stays UTF-8 however it is cut.

#include "cloud/aws/aws_service_error.h"
#include "cloud/voucher_service.h"
#include "core/error.h"
#include "fuzz_support.h"

#include <QString>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

bool isUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString() == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    FuzzedDataProvider input(data, size);
    const int status = input.ConsumeIntegralInRange<int>(100, 599);
    const std::string header = input.ConsumeRandomLengthString(64);
    const std::string body = input.ConsumeRemainingBytesAsString();
    const AwsServiceError error = awsErrorFromAnswer(status, body, header);
    try {
        const Json answer = parseJson(body);
        const auto message = answer.is_object() ? answer.find("message") : answer.end();
        if (message != answer.end() && message->is_string() && isUtf8(message->get<std::string>())) {
            fuzz::require(isUtf8(error.serviceMessage()));
        }
    } catch (const FormatError&) {}
    try {
        (void)VoucherService::remaining(HttpResponse{status, {}, QByteArray::fromStdString(body)});
    } catch (const Error&) {}
    return 0;
}
