#pragma once

#include <QByteArray>

#include <string_view>

namespace kelvara::test {

/// The bytes a test writes as hexadecimal text ("62 F1 90", "62f190"): pairs of digits in either
/// case, optionally separated by white space. Anything else is a mistake in the test and throws
/// std::invalid_argument naming the text.
QByteArray hex(std::string_view text);

} // namespace kelvara::test
