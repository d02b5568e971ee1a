#include "cloud/diagnostic_upload_log.h"

#include "core/error.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "journal/diagnostic_redaction.h"

#include <QStringDecoder>

#include <algorithm>

namespace kelvara {
namespace {

constexpr std::string_view kContextMember = "application_context";

std::string sectionTitle(std::string_view suffix) {
    if (suffix == "log") {
        return "Application usage and complete raw traffic";
    }
    if (suffix == "json") {
        return "Test configuration, responses and decoded results";
    }
    if (suffix == "report.json") {
        return "Report outcome";
    }
    if (suffix.starts_with("raw.")) {
        return "Related test: " + std::string(suffix);
    }
    return "Diagnostic events";
}

std::string strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw FormatError("The diagnostic events file is not valid UTF-8.");
    }
    return text.toStdString();
}

bool isTraceEvent(const Json& value) {
    const auto event = value.is_object() ? value.find("event") : value.end();
    return value.is_object() && event != value.end() && event->is_string() && *event == "trace";
}

std::string eventsBody(const QByteArray& bytes) {
    const std::string text = strictUtf8(bytes);
    std::string body;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            start = text.size();
        } else {
            start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        Json value;
        try {
            value = Json::parse(line);
        } catch (const Json::exception&) {
            body += "Partial event record: " + line + "\n";
            continue;
        }
        if (!isTraceEvent(value)) {
            body += line + "\n";
        }
    }
    return body;
}

std::string jsonBody(const QByteArray& bytes) {
    const std::string text = bytes.toStdString();
    try {
        Json value = Json::parse(text);
        Json context;
        if (value.is_object() && value.contains(kContextMember)) {
            context = value[std::string(kContextMember)];
            value.erase(std::string(kContextMember));
        }
        std::string body = dumpPretty(redactDiagnosticValue(value)) + "\n";
        if (context.is_string() && !context.get_ref<const std::string&>().empty()) {
            body += "\n--- Application context through report processing ---\n" +
                    redactDiagnosticText(context.get_ref<const std::string&>()) + "\n";
        }
        return body;
    } catch (const std::exception&) {
        return redactDiagnosticText(QString::fromUtf8(bytes).toStdString()) + "\n";
    }
}

std::string segmentText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dumpCompact(value);
}

/// "20260105091403" for 09:14:03 UTC on 5 January 2026.
std::string keyTimeStamp(const Json& createdAt) {
    const auto parsed = createdAt.is_string() ? parseIso8601(createdAt.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) {
        throw FormatError("The diagnostic record's created_at is not an ISO-8601 time.");
    }
    return formatCompactUtc(*parsed);
}

/// "." and "." with one more character, which the HTTP client would not send as written.
bool isDotAndAtMostOneCharacter(std::string_view segment) {
    if (segment.empty() || segment.front() != '.') {
        return false;
    }
    const auto startsCharacter = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    return std::count_if(segment.begin() + 1, segment.end(), startsCharacter) <= 1;
}

const Json* member(const Json& manifest, std::string_view key) {
    const auto found = manifest.find(key);
    return found == manifest.end() || found->is_null() ? nullptr : &*found;
}

} // namespace

bool isDiagnosticArtifactOf(std::string_view testId, std::string_view name) {
    if (name.size() <= testId.size() + 1 || !name.starts_with(testId) || name[testId.size()] != '.') {
        return false;
    }
    const auto suffix = name.substr(testId.size() + 1);
    return std::find(kDiagnosticArtifactSuffixes.begin(), kDiagnosticArtifactSuffixes.end(), suffix) !=
           kDiagnosticArtifactSuffixes.end();
}

std::string combinedLogHeader(std::string_view testId) {
    return "Kelvara complete diagnostic log \u2014 desktop / DoIP\n"
           "Support reference: " +
           std::string(testId) +
           "\n"
           "The following sections form one diagnostic record. Internal checkpoint files are not uploaded "
           "separately.\n";
}

std::string combinedLogSection(std::string_view suffix, const QByteArray& bytes) {
    std::string section = "\n--- " + sectionTitle(suffix) + " ---\n";
    if (suffix.ends_with("events.jsonl")) {
        section += eventsBody(bytes);
    } else if (suffix.ends_with("json")) {
        section += jsonBody(bytes);
    } else {
        section += bytes.toStdString() + "\n";
    }
    return section;
}

std::string diagnosticKeySegment(const Json* value) {
    if (value == nullptr || value->is_null()) {
        return "Unknown";
    }
    std::string text = segmentText(*value);
    if (trimmed(text).empty()) {
        return "Unknown";
    }
    for (char& c : text) {
        if (c == ' ' || c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
            c = '_';
        }
    }
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "..") == 0) {
            result += '_';
            ++i;
        } else {
            result += text[i];
        }
    }
    if (isDotAndAtMostOneCharacter(result)) {
        result.front() = '_';
    }
    return std::string(utf8Prefix(result, kMaxKeySegmentBytes));
}

std::string diagnosticRemoteBase(const Json& manifest) {
    const Json* vin = member(manifest, "filename_vin");
    if (vin == nullptr) {
        vin = member(manifest, "vin");
    }
    const Json* createdAt = member(manifest, "created_at");
    const Json* testId = member(manifest, "test_id");
    return diagnosticKeySegment(member(manifest, "company_name")) + "/logs/" +
           diagnosticKeySegment(member(manifest, "brand")) + "_" + diagnosticKeySegment(member(manifest, "model")) +
           "_" + diagnosticKeySegment(vin) + "_" + keyTimeStamp(createdAt ? *createdAt : Json()) + "_desktop_doip_" +
           (testId ? segmentText(*testId) : std::string());
}

} // namespace kelvara
