#include "app/kelvara_theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

namespace kelvara {
namespace {

const QColor kWindow{0x10, 0x16, 0x1a};
const QColor kSurface{0x18, 0x21, 0x27};
const QColor kField{0x22, 0x2e, 0x35};
const QColor kText{0xe6, 0xee, 0xf1};
const QColor kMuted{0x93, 0xa4, 0xab};

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, kWindow);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Base, kField);
    palette.setColor(QPalette::AlternateBase, kSurface);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::PlaceholderText, kMuted);
    palette.setColor(QPalette::Button, kSurface);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::ToolTipBase, kSurface);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::Highlight, theme::kAccent);
    palette.setColor(QPalette::HighlightedText, kWindow);
    palette.setColor(QPalette::Link, theme::kAccent);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, kMuted.darker(130));
    }
    return palette;
}

// Cards, filled fields and the accent buttons; object names and the "role" property pick them.
constexpr const char* kStyleSheet = R"(
QWidget { color: #e6eef1; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #2c3b43; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: #3d5059; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QFrame[role="card"] { background: #182127; border: 1px solid #24323a; border-radius: 14px; }
QFrame[role="appBar"] { background: #141c21; border-bottom: 1px solid #24323a; }
QFrame[role="rail"] { background: #141c21; border-right: 1px solid #24323a; }
QLabel[role="title"] { font-size: 26px; font-weight: 700; }
QLabel[role="heading"] { font-size: 24px; font-weight: 700; }
QLabel[role="section"] { font-size: 18px; font-weight: 600; }
QLabel[role="muted"] { color: #93a4ab; }
QLabel[role="error"] { color: #ff6b6b; }
QFrame[tone="error"] { background: #3a1f23; border-radius: 10px; }
QFrame[tone="warning"] { background: #3a321c; border-radius: 10px; }
QFrame[tone="info"] { background: #17313a; border-radius: 10px; }
QLineEdit { background: #222e35; border: 1px solid #2c3b43; border-radius: 8px; padding: 9px 12px;
            selection-background-color: #22c3e6; selection-color: #10161a; }
QLineEdit:focus { border: 1px solid #22c3e6; }
QComboBox { background: #222e35; border: 1px solid #2c3b43; border-radius: 8px; padding: 8px 12px; }
QComboBox:focus { border: 1px solid #22c3e6; }
QComboBox QAbstractItemView { background: #182127; border: 1px solid #2c3b43;
                              selection-background-color: #17313a; selection-color: #22c3e6; }
QLineEdit:disabled { color: #5d6a70; }
QPushButton { outline: none; background: #222e35; border: 1px solid #2c3b43; border-radius: 10px; padding: 9px 18px; }
QPushButton:hover { border-color: #22c3e6; }
QPushButton:focus { border: 2px solid #22c3e6; }
QPushButton:disabled { color: #5d6a70; border-color: #24323a; }
QPushButton[role="primary"] { background: #22c3e6; color: #0b1418; border: none; font-weight: 600; }
QPushButton[role="primary"]:focus { background: #5ad6f0; }
QPushButton[role="primary"]:disabled { background: #1f4e5f; color: #93a4ab; }
QPushButton[role="text"] { background: transparent; border: none; color: #22c3e6; padding: 6px 8px; }
QPushButton[role="text"]:focus { text-decoration: underline; }
QPushButton[role="text"]:disabled { color: #5d6a70; }
QPushButton[role="destination"] { background: transparent; border: none; border-radius: 12px;
                                  padding: 10px 6px; color: #93a4ab; }
QPushButton[role="destination"][current="true"] { background: #17313a; color: #22c3e6; font-weight: 600; }
QPushButton[role="destination"]:focus { border: 1px solid #22c3e6; }
QToolButton::menu-indicator { image: none; width: 0; }
QToolButton { outline: none; background: transparent; border: 1px solid transparent; border-radius: 10px; padding: 6px; }
QToolButton:hover, QToolButton:focus { border-color: #22c3e6; }
QMenu { background: #182127; border: 1px solid #2c3b43; padding: 6px; }
QMenu::item { padding: 8px 22px; border-radius: 6px; }
QMenu::item:selected { background: #17313a; color: #22c3e6; }
QFrame#messageBar { background: #e6eef1; border-radius: 8px; }
QFrame#messageBar QLabel { color: #10161a; }
QProgressBar { background: #222e35; border: none; border-radius: 3px; max-height: 6px; }
QProgressBar::chunk { background: #22c3e6; border-radius: 3px; }
QDialog { background: #182127; }
)";

} // namespace

void applyKelvaraTheme(QApplication& application) {
    application.setStyle(QStyleFactory::create("Fusion"));
    application.setPalette(darkPalette());
    QFont font = application.font();
    font.setPixelSize(15); // body text a step above the toolkit's default
    application.setFont(font);
    application.setStyleSheet(kStyleSheet);
}

} // namespace kelvara
