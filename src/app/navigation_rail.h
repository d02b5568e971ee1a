#pragma once

#include <QFrame>
#include <QPushButton>

#include <optional>
#include <vector>

namespace kelvara {

/// One destination of the rail: a button that is the current page or not. Not checkable, so that
/// assistive technology meets a page tab (selected or not) rather than a check box, and each
/// destination is its own stop in the Tab order.
class RailDestination final : public QPushButton {
    Q_OBJECT
public:
    RailDestination(const QString& label, int id, QWidget* parent = nullptr);

    int id() const { return m_id; }
    bool isCurrent() const { return m_current; }
    void setCurrent(bool current);

private:
    int m_id;
    bool m_current{false};
};

/// The window's page navigation: its destinations side by side in a column, at most one of them
/// current. Every way of pressing a destination (mouse, Space, Enter, the Press action of
/// assistive technology) reports it; which one is current is the caller's to say.
class NavigationRail final : public QFrame {
    Q_OBJECT
public:
    explicit NavigationRail(QWidget* parent = nullptr);

    /// Adds a destination below the others; `key` becomes its object name.
    RailDestination* addDestination(const char* key, const QString& label, int id);
    /// Marks the destination `id` current and the others not; none for no id.
    void setCurrent(std::optional<int> id);
    void setDestinationsEnabled(bool enabled);

signals:
    void destinationPressed(int id);

private:
    std::vector<RailDestination*> m_destinations;
};

} // namespace kelvara
