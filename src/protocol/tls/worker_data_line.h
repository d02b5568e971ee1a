#pragma once

#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// The worker's data lines are {"data":"<Base64>"}: the channel writes them in this compact form
// and the worker answers in it. Both are made and read here without a JSON value; a line in
// any other form goes through the JSON parser.

/// The line that carries `bytes` to the worker, with its line feed.
std::string workerDataLine(QByteArrayView bytes);

/// The Base64 text of a line (without its end) in the compact data form, with nothing but
/// Base64 characters in the text; nullopt for any other line. A JSON parser reads such a line
/// as an object whose only member "data" is this text.
std::optional<std::string_view> compactWorkerDataText(std::string_view line);

} // namespace kelvara
