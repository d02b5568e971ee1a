#include "app/menu_button.h"

#include <QAccessibleWidget>
#include <QMenu>

namespace kelvara {
namespace {

/// The button as assistive technology meets it: a menu button whose child is its menu, shown or
/// not, and whose actions open the menu after the request has been answered.
class AccessibleMenuButton final : public QAccessibleWidget {
public:
    explicit AccessibleMenuButton(MenuButton* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const bool open = button()->entries()->isVisible();
        state.hasPopup = true;
        state.expandable = true;
        state.expanded = open;
        state.collapsed = !open;
        return state;
    }

    int childCount() const override { return 1; }

    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(button()->entries()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == button()->entries() ? 0 : -1;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) {
            names << showMenuAction() << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action != showMenuAction() && action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (widget()->isEnabled()) {
            QMetaObject::invokeMethod(button(), &MenuButton::openMenu, Qt::QueuedConnection);
        }
    }

private:
    MenuButton* button() const { return static_cast<MenuButton*>(widget()); }
};

QAccessibleInterface* accessibleMenuButton(const QString& className, QObject* object) {
    if (className != QLatin1String(MenuButton::staticMetaObject.className())) {
        return nullptr;
    }
    auto* button = qobject_cast<MenuButton*>(object);
    return button ? new AccessibleMenuButton(button) : nullptr;
}

} // namespace

MenuButton::MenuButton(QWidget* parent) : QToolButton(parent), m_entries(new QMenu(this)) {
    [[maybe_unused]] static const bool factoryInstalled = (QAccessible::installFactory(accessibleMenuButton), true);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QToolButton::clicked, this, &MenuButton::openMenu);
    // An entry chosen through assistive technology is triggered with the menu still open.
    connect(m_entries, &QMenu::triggered, m_entries, &QMenu::hide);
}

void MenuButton::openMenu() {
    if (!isEnabled() || m_entries->isVisible()) {
        return;
    }
    const int left = width() - m_entries->sizeHint().width();
    m_entries->popup(mapToGlobal(QPoint(left, height())));
}

} // namespace kelvara
