#include "localcloud/battery_report_pdf.h"

#include "core/error.h"
#include "core/text.h"
#include "models/reading_format.h"

#include <QBuffer>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <regex>
#include <set>

namespace kelvara::localcloud {
namespace {

constexpr const char* kStateOfHealthKey = "Battery SoH";

std::string textMember(const Json& payload, const char* key) {
    const Json* value = optionalMember(payload, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string requirePattern(const Json& payload, const char* key, const char* pattern, const char* what) {
    std::string value = textMember(payload, key);
    if (!std::regex_match(value, std::regex(pattern))) {
        throw FormatError(std::string("The report has no valid ") + what + ".");
    }
    return value;
}

/// Identity and bookkeeping numbers of the payload, which are not battery readings.
bool isReading(const std::string& key, const Json& value) {
    static const std::set<std::string> kNotReadings{kStateOfHealthKey, "model_year", "generation", "build_number"};
    return value.is_number() && !kNotReadings.contains(key) && !key.starts_with("diagnostic_");
}

std::string vehicleName(const Json& payload) {
    std::string name = textMember(payload, "car_name");
    if (name.empty()) {
        name = textMember(payload, "brand") + " " + textMember(payload, "model");
    }
    return trimmed(name).empty() ? std::string("Unnamed vehicle") : name;
}

class PageWriter {
public:
    explicit PageWriter(QPdfWriter& writer) : m_writer(writer), m_painter(&writer) {
        m_lineHeight = writer.resolution() / 3;
        m_left = writer.resolution() / 2;
        m_y = writer.resolution() / 2;
    }

    void title(const std::string& text) {
        line(text, 20, true);
        m_y += m_lineHeight / 2;
    }
    void field(const std::string& label, const std::string& value) { line(label + ": " + value, 11, false); }
    void heading(const std::string& text) {
        m_y += m_lineHeight / 2;
        line(text, 13, true);
    }
    void note(const std::string& text) {
        m_y += m_lineHeight;
        line(text, 8, false);
    }

private:
    void line(const std::string& text, int points, bool bold) {
        QFont font("DejaVu Sans", points);
        font.setBold(bold);
        m_painter.setFont(font);
        const int height = std::max(m_lineHeight, m_writer.resolution() * points * 3 / (72 * 2));
        if (m_y + height > m_writer.height() - m_writer.resolution() / 2) {
            m_writer.newPage();
            m_y = m_writer.resolution() / 2;
        }
        m_y += height;
        m_painter.drawText(m_left, m_y, QString::fromStdString(text));
    }

    QPdfWriter& m_writer;
    QPainter m_painter;
    int m_lineHeight = 0;
    int m_left = 0;
    int m_y = 0;
};

} // namespace

BatteryReportContent BatteryReportContent::fromPayload(const Json& payload) {
    BatteryReportContent content;
    content.certificateId = requirePattern(payload, "certificate_id", "KLV-[0-9]{8}-[A-HJ-NP-Z2-9]{6}",
                                           "certificate id");
    content.vin = requirePattern(payload, "vin", "[A-HJ-NPR-Z0-9]{17}", "VIN");
    content.vehicle = vehicleName(payload);
    content.licensePlate = textMember(payload, "license_plate");
    const Json* health = optionalMember(payload, kStateOfHealthKey);
    content.stateOfHealth = health && health->is_number() ? readingValueText(kStateOfHealthKey, health->get<double>())
                                                          : "not reported";
    const std::string date = content.certificateId.substr(4, 8);
    content.testDate = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
    for (const auto& [key, value] : payload.items()) {
        if (isReading(key, value)) {
            content.readings.emplace_back(readingWords(key), readingValueText(key, value.get<double>()));
        }
    }
    return content;
}

QByteArray renderBatteryReportPdf(const BatteryReportContent& content) {
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        writer.setTitle(QString::fromStdString("Battery report " + content.certificateId));
        writer.setCreator("Kelvara local cloud");
        PageWriter page(writer);
        page.title("Battery report");
        page.field("Vehicle", content.vehicle);
        page.field("VIN", content.vin);
        if (!content.licensePlate.empty()) {
            page.field("License plate", content.licensePlate);
        }
        page.field("State of health", content.stateOfHealth);
        page.field("Test date", content.testDate);
        page.field("Certificate", content.certificateId);
        if (!content.readings.empty()) {
            page.heading("Readings");
            for (const auto& [name, value] : content.readings) {
                page.field(name, value);
            }
        }
        page.note("Issued by the local demonstration cloud; not a certified battery report.");
    }
    return bytes;
}

} // namespace kelvara::localcloud
