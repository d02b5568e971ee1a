#include "app/view_helpers.h"

#include "platform/app_data.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QVBoxLayout>

namespace kelvara {
namespace {

QLabel* roleLabel(const QString& text, const char* role) {
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    label->setWordWrap(true);
    return label;
}

const char* toneName(NoticeTone tone) {
    switch (tone) {
    case NoticeTone::error:
        return "error";
    case NoticeTone::warning:
        return "warning";
    case NoticeTone::information:
        return "info";
    }
    return "info";
}

QPixmap roundedLogo(int side) {
    const QString file = QString::fromStdString((applicationDataFolder() / "assets" / "kelvara_logo.png").string());
    const QPixmap source(file);
    QPixmap result(side, side);
    result.fill(Qt::transparent);
    if (source.isNull()) {
        return result;
    }
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    const qreal radius = 0.18 * side;
    clip.addRoundedRect(QRectF(0, 0, side, side), radius, radius);
    painter.setClipPath(clip);
    painter.drawPixmap(QRect(0, 0, side, side), source);
    return result;
}

} // namespace

QWidget* heading(const QString& title, const QString& subtitle) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(roleLabel(title, "heading"));
    layout->addWidget(roleLabel(subtitle, "muted"));
    return box;
}

QLabel* sectionTitle(const QString& text) {
    return roleLabel(text, "section");
}

QFrame* panel(QLayout* content, const QString& key) {
    auto* card = new QFrame;
    card->setProperty("role", "card");
    if (!key.isEmpty()) {
        card->setObjectName(key);
    }
    content->setContentsMargins(24, 24, 24, 24);
    card->setLayout(content);
    return card;
}

QLabel* selectableText(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAccessibleName(text);
    return label;
}

QHBoxLayout* buttonRow(std::initializer_list<QWidget*> buttons) {
    auto* row = new QHBoxLayout;
    for (QWidget* button : buttons) {
        row->addWidget(button);
    }
    row->addStretch(1);
    return row;
}

QFrame* notice(const QString& text, NoticeTone tone) {
    auto* box = new QFrame;
    box->setProperty("tone", toneName(tone));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(selectableText(text));
    return box;
}

QFrame* feedback(const QString& title, const QString& message) {
    auto* box = new QFrame;
    box->setProperty("tone", "error");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 14, 16, 14);
    auto* titleRow = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(box->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(24, 24));
    titleRow->addWidget(icon);
    auto* titleLabel = roleLabel(title, "section");
    titleLabel->setObjectName("feedbackTitle");
    titleRow->addWidget(titleLabel, 1);
    layout->addLayout(titleRow);
    auto* messageLabel = selectableText(message);
    messageLabel->setObjectName("feedbackMessage");
    layout->addWidget(messageLabel);
    box->setAccessibleName(title);
    return box;
}

QLabel* brandMark(int side) {
    auto* mark = new QLabel;
    mark->setFixedSize(side, side);
    mark->setPixmap(roundedLogo(side));
    mark->setAccessibleName("Kelvara logo");
    return mark;
}

} // namespace kelvara
