#include "app/page_parts.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace kelvara {
namespace {

void setLabelText(QLabel* label, const QString& text) {
    if (label) {
        label->setText(text);
        label->setAccessibleName(text);
    }
}

} // namespace

void setNoticeText(QFrame* box, const QString& text) {
    setLabelText(box->findChild<QLabel*>(), text);
}

void setFeedbackMessage(QFrame* box, const QString& message) {
    setLabelText(box->findChild<QLabel*>("feedbackMessage"), message);
}

void setFeedbackTitle(QFrame* box, const QString& title) {
    setLabelText(box->findChild<QLabel*>("feedbackTitle"), title);
    box->setAccessibleName(title);
}

QPushButton* namedButton(const char* objectName, const QString& label) {
    auto* button = new QPushButton(label);
    button->setObjectName(objectName);
    button->setAccessibleName(label);
    return button;
}

} // namespace kelvara
