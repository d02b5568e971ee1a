#pragma once

#include "core/json.h"
#include "localcloud/local_https_server.h"

#include <cstddef>
#include <optional>
#include <string>

namespace kelvara::localcloud {

/// The JSON object of a request body of at most `limit` bytes; none for anything else.
std::optional<Json> jsonObjectBody(const HttpRequestSeen& request, std::size_t limit);

/// {"message": text} with `status`.
HttpReply messageReply(int status, const std::string& message);

/// The path below `prefix` ("" for the prefix itself); none when the route is not under it.
std::optional<std::string> routeBelow(const HttpRequestSeen& request, const std::string& prefix);

} // namespace kelvara::localcloud
