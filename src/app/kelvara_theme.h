#pragma once

#include <QColor>

class QApplication;

namespace kelvara {

/// The program's dark theme, seeded from its cyan accent.
namespace theme {
inline const QColor kAccent{0x22, 0xc3, 0xe6};
inline const QColor kError{0xff, 0x6b, 0x6b};
inline const QColor kWarning{0xf2, 0xc1, 0x4e};
} // namespace theme

/// Applies the palette, the style and the style sheet to the whole application.
void applyKelvaraTheme(QApplication& application);

} // namespace kelvara
