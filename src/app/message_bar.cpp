#include "app/message_bar.h"

#include "app/view_helpers.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kelvara {
namespace {

/// The bar as a notification: screen readers read a notification's text when it appears, where a
/// frame that shows goes unsaid.
QAccessibleInterface* accessibleMessageBar(const QString& className, QObject* object) {
    if (className != QLatin1String(MessageBar::staticMetaObject.className())) {
        return nullptr;
    }
    auto* bar = qobject_cast<MessageBar*>(object);
    return bar ? new QAccessibleWidget(bar, QAccessible::Notification) : nullptr;
}

} // namespace

MessageBar::MessageBar(QWidget* parent) : QFrame(parent) {
    [[maybe_unused]] static const bool factoryInstalled = (QAccessible::installFactory(accessibleMessageBar), true);
    setObjectName("messageBar");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    m_text = selectableText({});
    m_text->setObjectName("messageText");
    layout->addWidget(m_text);
    hide();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QWidget::hide);
}

void MessageBar::showMessage(const QString& text, std::chrono::milliseconds duration) {
    // A bar still showing the last message appears anew, so that the new one is read as well.
    hide();
    m_text->setText(text);
    m_text->setAccessibleName(text);
    setAccessibleName(text);
    updateGeometry();
    show();
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    m_timer->start(duration);
}

QSize MessageBar::sizeHint() const {
    // A wrapping label asks for a narrow, several-line box even for a short text; the bar asks for
    // the text's width on one line instead, within its maximum, and wraps only beyond it.
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    const QFontMetricsF metrics(m_text->font());
    const int oneLine = static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text->text()))) + 1;
    const int width = std::min(maximumWidth(), oneLine + margins.left() + margins.right());
    return {width, heightForWidth(width)};
}

} // namespace kelvara
