#include "app/kelvara_application.h"

#include <QKeyEvent>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>

#include <cstdio>

namespace kelvara {
namespace {

/// Enter or Return on a focused button presses it, as Space does. The toolkit does this only for
/// the buttons of a dialog, and a technician at the keyboard expects it everywhere. Check boxes
/// and radio buttons keep Space alone. A held key presses once.
class EnterPressesButtons final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // A key event goes to the focused widget: a button that receives one has the keyboard.
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button)) ||
            !button->isEnabled()) {
            return false;
        }
        if (!key->isAutoRepeat()) {
            button->click();
        }
        return true;
    }
};

} // namespace

KelvaraApplication::KelvaraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setOrganizationName("Marrowind AI");
    setApplicationName("Kelvara Desktop");
    // Every text, date and number of the program is written for English (United States).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installEventFilter(new EnterPressesButtons(this));
}

KelvaraApplication* KelvaraApplication::instance() {
    return qobject_cast<KelvaraApplication*>(QCoreApplication::instance());
}

bool KelvaraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const auto error = std::current_exception();
        if (m_toolkitErrorHandler) {
            m_toolkitErrorHandler(error);
        }
        // The toolkit's own presentation: a line on the console. The text itself may carry
        // account data, so it goes only to the redacted log.
        std::fputs("Kelvara Desktop: an error in the user interface was caught and logged.\n", stderr);
        return false;
    }
}

} // namespace kelvara
