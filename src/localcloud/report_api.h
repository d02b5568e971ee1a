#pragma once

#include "core/log_sink.h"
#include "localcloud/local_https_server.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvara::localcloud {

/// The report API below its stage prefix ("/reports/dev"): every market's report route renders
/// the submitted payload as a PDF battery report, stores it as <folder>/<certificate id>.pdf
/// and answers its download address below "/report-files"; the dealer-insight routes answer a
/// summary of the payload, the dealer PDF route the address of the stored report, and the
/// operations alert route logs the alert.
class ReportApi {
public:
    static constexpr const char* kFilesRoute = "/report-files";
    static constexpr std::size_t kMaxReportBytes = 1024 * 1024;
    static constexpr std::size_t kMaxAlertBytes = 64 * 1024;

    using Log = std::function<void(const std::string&)>;

    ReportApi(std::string prefix, std::string origin, std::filesystem::path folder, Log log);

    std::optional<HttpReply> route(const HttpRequestSeen& request);

    /// Where the report of `certificateId` is stored.
    std::filesystem::path reportFile(const std::string& certificateId) const;

private:
    HttpReply submit(const HttpRequestSeen& request);
    HttpReply dealerInsight(const HttpRequestSeen& request);
    HttpReply dealerPdf(const HttpRequestSeen& request);
    HttpReply alert(const HttpRequestSeen& request);
    HttpReply download(const std::string& name);
    std::string downloadUrl(const std::string& certificateId) const;

    std::string m_prefix;
    std::string m_origin;
    std::filesystem::path m_folder;
    Log m_log;
};

} // namespace kelvara::localcloud
