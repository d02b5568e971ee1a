#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvara {

/// The texts and rules of the account page, apart from its widgets.
namespace account_text {
inline constexpr const char* kUpdatesNote =
    "Kelvara checks for updates when idle. You choose when to install. Your saved reports and settings are kept.";
inline constexpr const char* kSupportNote =
    "Send diagnostic information to Kelvara support to help investigate a problem.";
inline constexpr const char* kStorageError =
    "Diagnostic files could not be saved reliably on this computer. Contact Kelvara support.";
inline constexpr const char* kSizeWarning =
    "Unsent diagnostics are using more than 256 MB. Connect to the internet so they can upload. Unsent "
    "originals are retained.";
inline constexpr const char* kUploadWarning =
    "Some diagnostics could not be uploaded yet. They remain saved on this computer.";
inline constexpr const char* kNoQueue = "Diagnostic storage is unavailable.";
inline constexpr const char* kReferenceCopied = "Support reference copied.";
} // namespace account_text

/// Unsent diagnostics above this many bytes get the size warning; exactly this many do not.
inline constexpr std::uintmax_t kUnsentWarningBytes = 268'435'456;

bool showsUnsentSizeWarning(std::uintmax_t pendingBytes);

/// "No diagnostics waiting to upload." or "<n> diagnostic log(s) waiting to upload.".
std::string pendingUploadLine(int count);

/// "Desktop · <system> · DoIP", with the running system's name as the user knows it ("Linux");
/// the diagnostic records keep their own lower-case platform word.
std::string supportPlatformLine();

/// "Remaining tests: <n>", or "unavailable" in place of the count while none is known.
std::string remainingTestsLine(std::optional<std::int64_t> balance);

/// The reference the page offers to copy: the last sent one, else the running test's, else the
/// queue's latest; empty when none exists.
std::string supportReferenceFor(const std::optional<std::string>& sent, const std::optional<std::string>& currentTest,
                                const std::optional<std::string>& latestQueued);

/// What the page says after diagnostics were handed to the queue.
std::string diagnosticsSentMessage(bool uploaded);

} // namespace kelvara
