#include "localcloud/api_request.h"

#include "core/error.h"

namespace kelvara::localcloud {

std::optional<Json> jsonObjectBody(const HttpRequestSeen& request, std::size_t limit) {
    if (static_cast<std::size_t>(request.body.size()) > limit) {
        return std::nullopt;
    }
    const std::string text = request.body.toStdString();
    // Deep nesting is refused before parsing, so a hostile body cannot exhaust the stack.
    if (!jsonTextNestsWithin(text, 64)) {
        return std::nullopt;
    }
    try {
        Json body = parseJson(text, "request body");
        if (body.is_object()) {
            return body;
        }
    } catch (const FormatError&) {}
    return std::nullopt;
}

HttpReply messageReply(int status, const std::string& message) {
    return HttpReply::json(status, dumpCompact(Json{{"message", message}}));
}

std::optional<std::string> routeBelow(const HttpRequestSeen& request, const std::string& prefix) {
    const std::string route = request.route();
    if (route == prefix) {
        return std::string();
    }
    if (route.starts_with(prefix + "/")) {
        return route.substr(prefix.size());
    }
    return std::nullopt;
}

} // namespace kelvara::localcloud
