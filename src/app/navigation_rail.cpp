#include "app/navigation_rail.h"

#include <QAccessibleWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace kelvara {
namespace {

/// A destination as a screen reader meets it: a page tab, selected while its page is shown, that
/// the Press action chooses once the request has been answered.
class AccessibleRailDestination final : public QAccessibleWidget {
public:
    explicit AccessibleRailDestination(RailDestination* destination)
        : QAccessibleWidget(destination, QAccessible::PageTab) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = destination()->isCurrent();
        return state;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) {
            names << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (widget()->isEnabled()) {
            QMetaObject::invokeMethod(destination(), &QAbstractButton::click, Qt::QueuedConnection);
        }
    }

private:
    RailDestination* destination() const { return static_cast<RailDestination*>(widget()); }
};

QAccessibleInterface* accessibleRailPart(const QString& className, QObject* object) {
    if (className == QLatin1String(RailDestination::staticMetaObject.className())) {
        auto* destination = qobject_cast<RailDestination*>(object);
        return destination ? new AccessibleRailDestination(destination) : nullptr;
    }
    if (className == QLatin1String(NavigationRail::staticMetaObject.className())) {
        auto* rail = qobject_cast<NavigationRail*>(object);
        return rail ? new QAccessibleWidget(rail, QAccessible::PageTabList) : nullptr;
    }
    return nullptr;
}

void installAccessibleRail() {
    [[maybe_unused]] static const bool installed = (QAccessible::installFactory(accessibleRailPart), true);
}

} // namespace

RailDestination::RailDestination(const QString& label, int id, QWidget* parent) : QPushButton(label, parent), m_id(id) {
    installAccessibleRail();
    setProperty("role", "destination");
    setProperty("current", false);
    setAccessibleName(label);
    setMinimumWidth(104);
}

void RailDestination::setCurrent(bool current) {
    if (current == m_current) {
        return;
    }
    m_current = current;
    // The style sheet draws the current destination by this property; it is read at polish.
    setProperty("current", current);
    style()->unpolish(this);
    style()->polish(this);
    update();
    QAccessibleEvent event(this, current ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
    QAccessible::updateAccessibility(&event);
}

NavigationRail::NavigationRail(QWidget* parent) : QFrame(parent) {
    installAccessibleRail();
    setProperty("role", "rail");
    setAccessibleName("Navigation");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 16, 10, 16);
    layout->setSpacing(8);
    layout->addStretch(1);
}

RailDestination* NavigationRail::addDestination(const char* key, const QString& label, int id) {
    auto* destination = new RailDestination(label, id);
    destination->setObjectName(key);
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->insertWidget(static_cast<int>(m_destinations.size()), destination);
    // Tab order follows the column: each destination comes after the one above it.
    if (!m_destinations.empty()) {
        setTabOrder(m_destinations.back(), destination);
    }
    m_destinations.push_back(destination);
    connect(destination, &QAbstractButton::clicked, this, [this, id] { emit destinationPressed(id); });
    return destination;
}

void NavigationRail::setCurrent(std::optional<int> id) {
    for (RailDestination* destination : m_destinations) {
        destination->setCurrent(id && destination->id() == *id);
    }
}

void NavigationRail::setDestinationsEnabled(bool enabled) {
    for (RailDestination* destination : m_destinations) {
        destination->setEnabled(enabled);
    }
}

} // namespace kelvara
