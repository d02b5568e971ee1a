#include "app/account_page_view.h"

#include "platform/system_name.h"

namespace kelvara {

bool showsUnsentSizeWarning(std::uintmax_t pendingBytes) {
    return pendingBytes > kUnsentWarningBytes;
}

std::string pendingUploadLine(int count) {
    if (count == 0) {
        return "No diagnostics waiting to upload.";
    }
    return std::to_string(count) + " diagnostic log" + (count == 1 ? "" : "s") + " waiting to upload.";
}

std::string supportPlatformLine() {
    return "Desktop \u00B7 " + std::string(kSystemName) + " \u00B7 DoIP";
}

std::string remainingTestsLine(std::optional<std::int64_t> balance) {
    return "Remaining tests: " + (balance ? std::to_string(*balance) : std::string("unavailable"));
}

std::string supportReferenceFor(const std::optional<std::string>& sent, const std::optional<std::string>& currentTest,
                                const std::optional<std::string>& latestQueued) {
    for (const auto* candidate : {&sent, &currentTest, &latestQueued}) {
        if (*candidate) {
            return **candidate;
        }
    }
    return {};
}

std::string diagnosticsSentMessage(bool uploaded) {
    return uploaded ? "Diagnostics sent. Your support reference is ready to copy."
                    : "Diagnostics saved for upload when the connection is available. Your support reference is "
                      "ready to copy.";
}

} // namespace kelvara
