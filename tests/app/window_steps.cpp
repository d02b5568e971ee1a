#include "app/window_steps.h"

#include "app/kelvara_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

bool usable(const QWidget* control) {
    return control->isVisible() && control->isEnabled();
}

/// What a control shows, for a failure message: its name and, for a button, its text.
std::string describe(const QWidget* control) {
    std::string text = control->objectName().toStdString();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        text += " (\"" + button->text().toStdString() + "\")";
    }
    return text;
}

} // namespace

void clickWhenReady(QWidget* control, std::chrono::milliseconds wait) {
    ASSERT_TRUE(control);
    const QPointer<QWidget> guarded(control);
    const bool ready = QTest::qWaitFor([&] { return !guarded || usable(guarded); }, static_cast<int>(wait.count()));
    ASSERT_TRUE(guarded) << "the control went away before it could be clicked";
    ASSERT_TRUE(ready) << describe(control) << " stayed " << (control->isVisible() ? "disabled" : "hidden");
    QTest::mouseClick(control, Qt::LeftButton);
}

void clickWhenReady(QWidget* root, const char* name, std::chrono::milliseconds wait) {
    QWidget* control = nullptr;
    const bool found = QTest::qWaitFor([&] { return (control = root->findChild<QWidget*>(name)) != nullptr; },
                                       static_cast<int>(wait.count()));
    ASSERT_TRUE(found) << "no control named " << name;
    clickWhenReady(control, wait);
}

void chooseItem(QWidget* root, const char* name, const QString& item, std::chrono::milliseconds wait) {
    QPointer<QComboBox> box;
    const bool listed = QTest::qWaitFor(
        [&] {
            box = root->findChild<QComboBox*>(name);
            return box && box->isEnabled() && box->findText(item) >= 0;
        },
        static_cast<int>(wait.count()));
    ASSERT_TRUE(box) << "no list named " << name;
    ASSERT_TRUE(listed) << name << (box->isEnabled() ? " lacks " : " stayed disabled without ") << item.toStdString();
    const int index = box->findText(item);
    box->setCurrentIndex(index);
    emit box->activated(index);
}

void settleLayout(QWidget* window) {
    // More turns than any window here has levels; it ends as soon as a turn moves nothing.
    constexpr int kMostTurns = 32;
    QList<QRect> before;
    for (int turn = 0; turn < kMostTurns; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QList<QRect> after;
        for (const QWidget* widget : window->findChildren<QWidget*>()) {
            after.push_back(widget->geometry());
        }
        if (after == before) {
            return;
        }
        before = std::move(after);
    }
}

void saveScreenshot(QWidget* window, const std::filesystem::path& file) {
    settleLayout(window);
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
}

ProgramTheme::ProgramTheme()
    : m_styleSheet(qApp->styleSheet()), m_palette(QApplication::palette()), m_font(QApplication::font()),
      m_style(QApplication::style()->name()) {
    applyKelvaraTheme(*qApp);
}

ProgramTheme::~ProgramTheme() {
    qApp->setStyleSheet(m_styleSheet);
    QApplication::setStyle(m_style);
    QApplication::setPalette(m_palette);
    QApplication::setFont(m_font);
}

std::vector<std::string> squeezedControls(QWidget* root) {
    std::vector<std::string> squeezed;
    for (QWidget* control : root->findChildren<QWidget*>()) {
        const bool field = qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control) ||
                           qobject_cast<QAbstractButton*>(control);
        if (field && control->isVisible() && control->height() < control->sizeHint().height()) {
            squeezed.push_back(control->objectName().toStdString() + " is " + std::to_string(control->height()) +
                               " px high of " + std::to_string(control->sizeHint().height()));
        }
    }
    return squeezed;
}

} // namespace kelvara::test
