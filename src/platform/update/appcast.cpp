#include "platform/update/appcast.h"

#include "core/error.h"
#include "core/text.h"

#include <QXmlStreamReader>

#include <algorithm>

namespace kelvara {
namespace {

constexpr char kFeedNamespace[] = "http://www.andymatuschak.org/xml-namespaces/sparkle";
constexpr char kLinux[] = "linux";
constexpr std::size_t kMaxVersionNumbers = 8;

std::vector<std::uint64_t> versionNumbers(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        const auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto value = parseDecimalInteger(part);
        if (part.empty() || part.front() == '-' || !value || numbers.size() == kMaxVersionNumbers) {
            throw FormatError("Invalid build version '" + std::string(version.substr(0, 40)) + "'.");
        }
        numbers.push_back(static_cast<std::uint64_t>(*value));
        if (dot == std::string_view::npos) {
            return numbers;
        }
        start = dot + 1;
    }
}

std::string text(QStringView value) {
    return value.toString().toStdString();
}

/// The feed's own attribute, or a plain attribute of that name.
std::string attribute(const QXmlStreamAttributes& attributes, const char* name, bool feedNamespace) {
    const auto value = feedNamespace ? attributes.value(kFeedNamespace, name) : attributes.value(name);
    return text(value);
}

void readEnclosure(const QXmlStreamAttributes& attributes, AppcastItem& item) {
    item.url = attribute(attributes, "url", false);
    const auto length = trimmed(attribute(attributes, "length", false));
    if (!length.empty()) {
        const auto value = parseDecimalInteger(length);
        if (!value || *value < 0) {
            throw FormatError("Invalid enclosure length in the update feed.");
        }
        item.length = *value;
    }
    item.edSignature = attribute(attributes, "edSignature", true);
    item.os = attribute(attributes, "os", true);
    if (item.version.empty()) {
        item.version = attribute(attributes, "version", true);
    }
    if (item.shortVersion.empty()) {
        item.shortVersion = attribute(attributes, "shortVersionString", true);
    }
}

AppcastItem readItem(QXmlStreamReader& reader, bool& hasEnclosure) {
    AppcastItem item;
    hasEnclosure = false;
    std::optional<std::string> elementVersion;
    std::optional<std::string> elementShortVersion;
    while (reader.readNextStartElement()) {
        const bool ours = reader.namespaceUri() == QLatin1String(kFeedNamespace);
        const auto name = reader.name();
        if (name == QLatin1String("enclosure") && reader.namespaceUri().isEmpty()) {
            hasEnclosure = true;
            readEnclosure(reader.attributes(), item);
            reader.skipCurrentElement();
        } else if (name == QLatin1String("title") && reader.namespaceUri().isEmpty()) {
            item.title = reader.readElementText().toStdString();
        } else if (ours && name == QLatin1String("version")) {
            elementVersion = trimmed(reader.readElementText().toStdString());
        } else if (ours && name == QLatin1String("shortVersionString")) {
            elementShortVersion = trimmed(reader.readElementText().toStdString());
        } else {
            reader.skipCurrentElement();
        }
    }
    // An element names the item's version ahead of the enclosure's attribute.
    if (elementVersion) {
        item.version = *elementVersion;
    }
    if (elementShortVersion) {
        item.shortVersion = *elementShortVersion;
    }
    return item;
}

} // namespace

int compareBuildVersions(std::string_view left, std::string_view right) {
    auto a = versionNumbers(left);
    auto b = versionNumbers(right);
    const auto size = std::max(a.size(), b.size());
    a.resize(size, 0);
    b.resize(size, 0);
    return a < b ? -1 : (a == b ? 0 : 1);
}

std::vector<AppcastItem> parseAppcast(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<AppcastItem> items;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isDTD()) {
            throw FormatError("The update feed must not carry a document type declaration.");
        }
        if (!reader.isStartElement() || reader.name() != QLatin1String("item")) {
            continue;
        }
        bool hasEnclosure = false;
        auto item = readItem(reader, hasEnclosure);
        if (!hasEnclosure) {
            continue;
        }
        (void)versionNumbers(item.version);
        items.push_back(std::move(item));
    }
    if (reader.hasError()) {
        throw FormatError("The update feed is not well-formed XML: " + reader.errorString().toStdString());
    }
    return items;
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, std::string_view currentVersion) {
    std::optional<AppcastItem> newest;
    for (const auto& item : items) {
        if (item.os != kLinux || compareBuildVersions(item.version, currentVersion) <= 0) {
            continue;
        }
        if (!newest || compareBuildVersions(item.version, newest->version) > 0) {
            newest = item;
        }
    }
    return newest;
}

} // namespace kelvara
