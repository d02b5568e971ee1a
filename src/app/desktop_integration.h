#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>

class QDialog;
class QWidget;

namespace kelvara {

/// A yes-or-no question in a dialog with two buttons.
struct ConfirmQuestion {
    QString title;
    QString text;
    QString cancelLabel;
    QString acceptLabel;
};

/// What the pages ask of the desktop around them: the clipboard, the default browser, the save
/// dialog and confirmation dialogs. Tests drive the pages through a fake.
class DesktopIntegration {
public:
    virtual ~DesktopIntegration() = default;

    virtual void copyText(const QString& text) = 0;
    /// False when the system could not hand the address to a browser.
    virtual bool openUrl(const QString& url) = 0;
    /// The file the user chose to save a PDF report as; none when the dialog was cancelled.
    [[nodiscard]] virtual QCoro::Task<std::optional<std::filesystem::path>> chooseSavePath(QString suggestedName) = 0;
    /// True only when the user pressed the accepting button.
    [[nodiscard]] virtual QCoro::Task<bool> confirm(ConfirmQuestion question) = 0;
};

/// The desktop of this computer; dialogs are window-modal on `dialogParent`.
class SystemDesktopIntegration final : public DesktopIntegration {
public:
    explicit SystemDesktopIntegration(QWidget* dialogParent) : m_dialogParent(dialogParent) {}

    void copyText(const QString& text) override;
    bool openUrl(const QString& url) override;
    [[nodiscard]] QCoro::Task<std::optional<std::filesystem::path>> chooseSavePath(QString suggestedName) override;
    [[nodiscard]] QCoro::Task<bool> confirm(ConfirmQuestion question) override;

private:
    QWidget* m_dialogParent;
};

/// Opens `dialog` with `open()` (never a nested event loop) and completes with its result code
/// when it finishes; a dialog destroyed with its parent counts as rejected. Deletes the dialog.
[[nodiscard]] QCoro::Task<int> showDialog(QDialog* dialog);

} // namespace kelvara
