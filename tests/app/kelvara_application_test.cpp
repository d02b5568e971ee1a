#include "app/kelvara_application.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kelvara::test {
namespace {

/// Sends a key's press and release to `target` as the window system delivers them, through the
/// application's filters.
void typeKey(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers, bool autoRepeat = false) {
    const QString text = key == Qt::Key_Space ? QString(" ") : QString("\r");
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text, autoRepeat);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text, autoRepeat);
    QCoreApplication::sendEvent(target, &release);
}

struct KeyCase {
    const char* name;
    /// Makes the control in `window`; the control is what the key goes to.
    std::function<QAbstractButton*(QWidget* window)> control;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    int presses; ///< how often the control reports a click
};

QAbstractButton* pushButton(QWidget* window) {
    auto* button = new QPushButton("Look up vehicle", window);
    window->layout()->addWidget(button);
    return button;
}

QAbstractButton* toggleToolButton(QWidget* window) {
    auto* button = new QToolButton(window);
    button->setCheckable(true);
    window->layout()->addWidget(button);
    return button;
}

QAbstractButton* checkBox(QWidget* window) {
    auto* box = new QCheckBox("Check automatically", window);
    window->layout()->addWidget(box);
    return box;
}

TEST(KelvaraApplicationKeys, enterOnAFocusedButtonPressesItOnceAsSpaceDoes) {
    const KeyCase cases[] = {
        {"Space on a push button", pushButton, Qt::Key_Space, Qt::NoModifier, false, 1},
        {"Return on a push button", pushButton, Qt::Key_Return, Qt::NoModifier, false, 1},
        {"Enter of the keypad on a push button", pushButton, Qt::Key_Enter, Qt::KeypadModifier, false, 1},
        {"Return on a tool button", toggleToolButton, Qt::Key_Return, Qt::NoModifier, false, 1},
        {"a held Return", pushButton, Qt::Key_Return, Qt::NoModifier, true, 0},
        {"Ctrl+Return", pushButton, Qt::Key_Return, Qt::ControlModifier, false, 0},
        {"Return on a check box, which Space alone toggles", checkBox, Qt::Key_Return, Qt::NoModifier, false, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        new QHBoxLayout(&window);
        QAbstractButton* control = c.control(&window);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        control->setFocus();
        ASSERT_TRUE(control->hasFocus());
        const QSignalSpy clicks(control, &QAbstractButton::clicked);
        typeKey(control, c.key, c.modifiers, c.autoRepeat);
        EXPECT_EQ(clicks.count(), c.presses);
    }
}

TEST(KelvaraApplicationKeys, returnInADialogPressesTheFocusedButtonAndNotTheDefaultOne) {
    QDialog dialog;
    auto* layout = new QHBoxLayout(&dialog);
    auto* accept = new QPushButton("Continue");
    auto* details = new QPushButton("Connection details");
    accept->setDefault(true);
    details->setAutoDefault(false);
    layout->addWidget(accept);
    layout->addWidget(details);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    const QSignalSpy accepted(accept, &QAbstractButton::clicked);
    const QSignalSpy detailed(details, &QAbstractButton::clicked);

    details->setFocus();
    typeKey(details, Qt::Key_Return, Qt::NoModifier);
    EXPECT_EQ(detailed.count(), 1);
    EXPECT_EQ(accepted.count(), 0);

    accept->setFocus();
    typeKey(accept, Qt::Key_Return, Qt::NoModifier);
    EXPECT_EQ(accepted.count(), 1) << "once, not by the dialog as well";
}

} // namespace
} // namespace kelvara::test
