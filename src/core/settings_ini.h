#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The INI form of QSettings (QSettings::IniFormat), read as QSettings reads it and written so that
/// QSettings reads it back unchanged.
namespace kelvara::settings_ini {

/// The raw value of `key` among the top-level keys of the settings file `file` (those before any
/// section and in every "[General]" section), as QSettings finds it: the last of duplicates, keys
/// %-escaped or not, a line's "; comment" left out. None when absent.
std::optional<std::string_view> rawValue(std::string_view file, std::string_view key);

/// `file` with the top-level `key` set to the raw value `raw`: its last line replaced, or a new line
/// at the start of the top-level keys. Every other byte stays as it was; a new line ends as the
/// file's lines end. None when the file cannot take the line as it stands: a hand-edited line
/// before it (a section header with an open quote or a line continuation) would run into it.
std::optional<std::string> withValue(std::string_view file, std::string_view key, std::string_view raw);

/// The value form of the UTF-8 `text`, always quoted; every character comes back byte for byte,
/// through this reader and through QSettings. FormatError when `text` is not valid UTF-8.
std::string encodeText(std::string_view text);

/// The text of the value `raw` (what follows "=" on its line) as QSettings reads it; none for a
/// list (a comma outside quotes) or a typed value ("@Invalid()", "@ByteArray(...)", ...).
std::optional<std::string> decodeText(std::string_view raw);

} // namespace kelvara::settings_ini
