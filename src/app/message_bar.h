#pragma once

#include <QFrame>

#include <chrono>

class QLabel;
class QTimer;

namespace kelvara {

/// The short message at the foot of the window ("Vehicle found…", "Report link copied."). A text
/// that fits on one line is shown on one line; a longer one wraps within the bar's maximum width.
/// Each message is announced to assistive technology, as a notification that appears and as an
/// alert, and the bar hides itself after its duration.
class MessageBar final : public QFrame {
    Q_OBJECT
public:
    explicit MessageBar(QWidget* parent = nullptr);

    void showMessage(const QString& text, std::chrono::milliseconds duration);

    QSize sizeHint() const override;

private:
    QLabel* m_text{nullptr};
    QTimer* m_timer{nullptr};
};

} // namespace kelvara
