#pragma once

#include <QApplication>

#include <exception>
#include <functional>

namespace kelvara {

/// The process's QApplication. An exception that escapes an event handler would otherwise cross
/// Qt's event loop, which Qt does not allow; here it goes to the toolkit-error handler instead,
/// and the event counts as not handled.
class KelvaraApplication final : public QApplication {
    Q_OBJECT
public:
    using ToolkitErrorHandler = std::function<void(std::exception_ptr error)>;

    KelvaraApplication(int& argc, char** argv);

    static KelvaraApplication* instance();

    void setToolkitErrorHandler(ToolkitErrorHandler handler) { m_toolkitErrorHandler = std::move(handler); }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    ToolkitErrorHandler m_toolkitErrorHandler;
};

} // namespace kelvara
