#pragma once

#include <QString>

class QFrame;
class QPushButton;

namespace kelvara {

/// Parts the pages share on top of the view helpers.

/// Changes the text of a notice box made by `notice`.
void setNoticeText(QFrame* box, const QString& text);
/// Changes the message of an error box made by `feedback`.
void setFeedbackMessage(QFrame* box, const QString& message);
void setFeedbackTitle(QFrame* box, const QString& title);
/// A push button with an object name and the same accessible name as its label.
QPushButton* namedButton(const char* objectName, const QString& label);

} // namespace kelvara
