#pragma once

#include <QToolButton>

class QMenu;

namespace kelvara {

/// A button that opens its menu below itself, right-aligned. The menu opens without a nested
/// event loop, so an assistive client's request to open it is answered at once, and assistive
/// technology finds the menu as the button's child: a popup window is no child of the main window
/// in the accessibility tree. The button's Press and ShowMenu actions both open the menu.
class MenuButton final : public QToolButton {
    Q_OBJECT
public:
    explicit MenuButton(QWidget* parent = nullptr);

    QMenu* entries() const { return m_entries; }
    void openMenu();

private:
    QMenu* m_entries{nullptr};
};

} // namespace kelvara
