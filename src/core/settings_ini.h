#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The INI form of QSettings (QSettings::IniFormat), read as QSettings reads it and written so that
/// QSettings reads it back unchanged.
namespace kelvara::settings_ini {

/// The value form of the UTF-8 `text`, always quoted; every character comes back byte for byte,
/// through this reader and through QSettings. FormatError when `text` is not valid UTF-8.
std::string encodeText(std::string_view text);

/// The text of the value `raw` (what follows "=" on its line) as QSettings reads it; none for a
/// list (a comma outside quotes) or a typed value ("@Invalid()", "@ByteArray(...)", ...).
std::optional<std::string> decodeText(std::string_view raw);

} // namespace kelvara::settings_ini
