#pragma once

#include <QString>

#include <initializer_list>

class QFrame;
class QHBoxLayout;
class QLabel;
class QLayout;
class QWidget;

namespace kelvara {

/// The small building blocks that every screen of the window is made of.

/// A page heading: a large bold title with a muted subtitle below it.
QWidget* heading(const QString& title, const QString& subtitle);
QLabel* sectionTitle(const QString& text);
/// A card around `content`; `key` becomes its object name (the area panels are found by it).
QFrame* panel(QLayout* content, const QString& key = {});

enum class NoticeTone {
    information,
    warning,
    error
};
/// Selectable text on a tinted, rounded box.
QFrame* notice(const QString& text, NoticeTone tone = NoticeTone::information);
/// An error box: an icon and the title in large bold type, the message below it.
QFrame* feedback(const QString& title, const QString& message);
/// The logo as a square of `side` pixels with rounded corners.
QLabel* brandMark(int side);

/// A label whose text can be selected and copied, and that names itself to assistive technology.
QLabel* selectableText(const QString& text);

/// The buttons side by side from the start of the line, the rest of the line left empty.
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> buttons);

} // namespace kelvara
