#include "protocol/tls/worker_data_line.h"

#include "platform/strict_base64.h"

#include <algorithm>

namespace kelvara {
namespace {

constexpr std::string_view kStart = R"({"data":")";
constexpr std::string_view kEnd = R"("})";

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

} // namespace

std::string workerDataLine(QByteArrayView bytes) {
    std::string line;
    line.reserve(kStart.size() + static_cast<std::size_t>(bytes.size() + 2) / 3 * 4 + kEnd.size() + 1);
    line += kStart;
    line += encodeBase64(bytes);
    line += kEnd;
    line += '\n';
    return line;
}

std::optional<std::string_view> compactWorkerDataText(std::string_view line) {
    if (line.size() < kStart.size() + kEnd.size() || !line.starts_with(kStart) || !line.ends_with(kEnd)) {
        return std::nullopt;
    }
    const std::string_view text = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    if (!std::all_of(text.begin(), text.end(), isBase64Character)) {
        return std::nullopt;
    }
    return text;
}

} // namespace kelvara
