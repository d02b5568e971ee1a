#include "localcloud/report_api.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "localcloud/api_request.h"
#include "localcloud/battery_report_pdf.h"

#include <algorithm>
#include <array>
#include <regex>

namespace kelvara::localcloud {
namespace {

bool isReportRoute(const std::string& below) {
    static const std::array<const char*, 6> kRoutes{"", "/en", "/dk", "/nl", "/no", "/v2/report"};
    return std::find(kRoutes.begin(), kRoutes.end(), below) != kRoutes.end();
}

bool isDealerInsightRoute(const std::string& below) {
    static const std::array<const char*, 6> kRoutes{"/dealer-insight",    "/dealer-insight/en", "/dealer-insight/dk",
                                                    "/dealer-insight/nl", "/dealer-insight/no", "/v2/dealer-insight"};
    return std::find(kRoutes.begin(), kRoutes.end(), below) != kRoutes.end();
}

bool isCertificateId(const std::string& text) {
    static const std::regex shape("KLV-[0-9]{8}-[A-HJ-NP-Z2-9]{6}");
    return std::regex_match(text, shape);
}

/// The payload inside the report envelope {"body": "<JSON text>"}; FormatError for anything else.
Json envelopePayload(const HttpRequestSeen& request) {
    const auto envelope = jsonObjectBody(request, ReportApi::kMaxReportBytes);
    const Json* body = envelope ? optionalMember(*envelope, "body") : nullptr;
    if (!body || !body->is_string()) {
        throw FormatError("The request is not a report envelope.");
    }
    const std::string& text = body->get_ref<const std::string&>();
    if (!jsonTextNestsWithin(text, 64)) {
        throw FormatError("The report payload nests too deeply.");
    }
    Json payload = parseJson(text, "report payload");
    if (!payload.is_object()) {
        throw FormatError("The report payload is not a JSON object.");
    }
    return payload;
}

HttpReply jsonReply(const Json& answer) {
    return HttpReply::json(200, dumpCompact(answer));
}

} // namespace

ReportApi::ReportApi(std::string prefix, std::string origin, std::filesystem::path folder, Log log)
    : m_prefix(std::move(prefix)), m_origin(std::move(origin)), m_folder(std::move(folder)), m_log(std::move(log)) {}

std::filesystem::path ReportApi::reportFile(const std::string& certificateId) const {
    return m_folder / (certificateId + ".pdf");
}

std::string ReportApi::downloadUrl(const std::string& certificateId) const {
    return m_origin + kFilesRoute + "/" + certificateId + ".pdf";
}

std::optional<HttpReply> ReportApi::route(const HttpRequestSeen& request) {
    if (const auto file = routeBelow(request, kFilesRoute)) {
        return request.method == "GET" ? download(file->empty() ? "" : file->substr(1))
                                       : messageReply(405, "Method Not Allowed");
    }
    const auto below = routeBelow(request, m_prefix);
    if (!below) {
        return std::nullopt;
    }
    if (request.method != "POST") {
        return messageReply(405, "Method Not Allowed");
    }
    try {
        if (isReportRoute(*below)) {
            return submit(request);
        }
        if (isDealerInsightRoute(*below)) {
            return dealerInsight(request);
        }
        if (*below == "/v2/dealer-insight/pdf") {
            return dealerPdf(request);
        }
        if (*below == "/ops/upload-failure") {
            return alert(request);
        }
    } catch (const FormatError& e) {
        return messageReply(400, e.what());
    }
    return messageReply(404, "Not Found");
}

HttpReply ReportApi::submit(const HttpRequestSeen& request) {
    const BatteryReportContent content = BatteryReportContent::fromPayload(envelopePayload(request));
    const QByteArray pdf = renderBatteryReportPdf(content);
    try {
        writeFileAtomically(reportFile(content.certificateId),
                            std::string_view(pdf.constData(), static_cast<std::size_t>(pdf.size())));
    } catch (const Error& e) {
        m_log(std::string("report ") + content.certificateId + " could not be stored: " + e.what());
        return messageReply(500, "The report could not be stored.");
    }
    m_log("report " + content.certificateId + " rendered (" + std::to_string(pdf.size()) + " bytes)");
    return jsonReply(Json{{"download_url", downloadUrl(content.certificateId)}});
}

HttpReply ReportApi::dealerInsight(const HttpRequestSeen& request) {
    const BatteryReportContent content = BatteryReportContent::fromPayload(envelopePayload(request));
    return jsonReply(Json{
        {"certificate_id", content.certificateId}, {"vin", content.vin}, {"state_of_health", content.stateOfHealth}});
}

HttpReply ReportApi::dealerPdf(const HttpRequestSeen& request) {
    const auto body = jsonObjectBody(request, kMaxAlertBytes);
    const Json* id = body ? optionalMember(*body, "certificate_id") : nullptr;
    if (!id || !id->is_string() || !isCertificateId(id->get<std::string>())) {
        return messageReply(400, "The request names no valid certificate id.");
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(reportFile(id->get<std::string>()), error)) {
        return messageReply(404, "No report has this certificate id.");
    }
    return jsonReply(Json{{"download_url", downloadUrl(id->get<std::string>())}});
}

HttpReply ReportApi::alert(const HttpRequestSeen& request) {
    const auto body = jsonObjectBody(request, kMaxAlertBytes);
    if (!body) {
        return messageReply(400, "The alert is not a JSON object.");
    }
    const auto event = optionalMember(*body, "event_type");
    m_log("operations alert: " +
          (event && event->is_string() ? event->get<std::string>() : std::string("(no event type)")));
    return jsonReply(Json{{"accepted", true}});
}

HttpReply ReportApi::download(const std::string& name) {
    // Only "<certificate id>.pdf": nothing outside the folder can be named.
    const bool pdfName = name.ends_with(".pdf") && isCertificateId(name.substr(0, name.size() - 4));
    if (!pdfName) {
        return messageReply(404, "Not Found");
    }
    const auto file = reportFile(name.substr(0, name.size() - 4));
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return messageReply(404, "Not Found");
    }
    HttpReply reply;
    reply.body = QByteArray::fromStdString(readFile(file));
    reply.headers = {{"Content-Type", "application/pdf"}};
    return reply;
}

} // namespace kelvara::localcloud
