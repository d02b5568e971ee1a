#include "app/kelvara_application.h"

#include <QLocale>

#include <cstdio>

namespace kelvara {

KelvaraApplication::KelvaraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setOrganizationName("Marrowind AI");
    setApplicationName("Kelvara Desktop");
    // Every text, date and number of the program is written for English (United States).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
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
