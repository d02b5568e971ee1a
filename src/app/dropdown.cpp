#include "app/dropdown.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWheelEvent>

#include <map>

namespace kelvara {
namespace {

/// An entry of a dropdown's list as assistive technology sees it. Its state follows what the
/// dropdown shows: in the open list, the list's current entry is focused and its selection
/// selected; in the closed one, no entry is focused and the chosen entry alone is selected. The
/// toolkit's own entries report the list's current and selected entries even while it is closed,
/// and their Toggle action selects without choosing.
class DropdownEntry final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    DropdownEntry(Dropdown* box, const QModelIndex& index) : m_box(box), m_index(index) {}

    int row() const { return m_index.row(); }

    bool isValid() const override { return m_box && m_index.isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_box ? m_box->view()->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return m_box ? QAccessible::queryAccessibleInterface(m_box->view()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text kind) const override {
        if (!isValid()) {
            return {};
        }
        if (kind == QAccessible::Description) {
            return m_index.data(Qt::AccessibleDescriptionRole).toString();
        }
        if (kind != QAccessible::Name) {
            return {};
        }
        const QString spoken = m_index.data(Qt::AccessibleTextRole).toString();
        return spoken.isEmpty() ? m_index.data(Qt::DisplayRole).toString() : spoken;
    }

    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QAbstractItemView* list = m_box->view();
        return list->visualRect(m_index).translated(list->viewport()->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            return state;
        }
        const QAbstractItemView* list = m_box->view();
        const bool shown = list->isVisible();
        const QRect viewport(list->viewport()->mapToGlobal(QPoint(0, 0)), list->viewport()->size());
        state.invisible = !shown || !viewport.intersects(rect());
        const Qt::ItemFlags flags = m_index.flags();
        state.disabled = !flags.testFlag(Qt::ItemIsEnabled);
        state.selectable = flags.testFlag(Qt::ItemIsSelectable);
        state.focusable = flags.testFlag(Qt::ItemIsSelectable);
        if (shown) {
            state.selected = list->selectionModel()->isSelected(m_index);
            state.focused = list->currentIndex() == m_index;
        } else {
            state.selected = m_index.row() == m_box->currentIndex();
        }
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    /// Only an entry of the open list can be chosen, as with the pointer.
    QStringList actionNames() const override { return listShown() ? QStringList{toggleAction()} : QStringList(); }
    void doAction(const QString& name) override {
        if (name == toggleAction() && listShown()) {
            m_box->chooseEntry(m_index.row());
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool listShown() const { return isValid() && m_box->view()->isVisible(); }

    QPointer<Dropdown> m_box;
    QPersistentModelIndex m_index;
};

/// A dropdown's list as assistive technology sees it: its entries are `DropdownEntry`s, made when
/// first asked for and made again once a refill has replaced the entry they stood for.
class DropdownList final : public QAccessibleWidget {
public:
    explicit DropdownList(Dropdown* box) : QAccessibleWidget(box->view(), QAccessible::List), m_box(box) {}
    ~DropdownList() override {
        for (const auto& [row, id] : m_entries) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }
    DropdownList(const DropdownList&) = delete;
    DropdownList& operator=(const DropdownList&) = delete;

    /// The dropdown, as for the toolkit's own list: the popup frame between them is no control.
    QAccessibleInterface* parent() const override {
        return m_box ? QAccessible::queryAccessibleInterface(m_box) : nullptr;
    }
    int childCount() const override { return m_box ? m_box->count() : 0; }

    QAccessibleInterface* child(int index) const override {
        if (!m_box || index < 0 || index >= m_box->count()) {
            return nullptr;
        }
        if (const auto known = m_entries.find(index); known != m_entries.end()) {
            auto* entry = dynamic_cast<DropdownEntry*>(QAccessible::accessibleInterface(known->second));
            if (entry && entry->isValid() && entry->row() == index) {
                return entry;
            }
            if (entry) {
                QAccessible::deleteAccessibleInterface(known->second);
            }
            m_entries.erase(known);
        }
        auto* entry = new DropdownEntry(m_box,
                                        m_box->model()->index(index, m_box->modelColumn(), m_box->rootModelIndex()));
        m_entries.emplace(index, QAccessible::registerAccessibleInterface(entry));
        return entry;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        for (const auto& [row, id] : m_entries) {
            if (QAccessible::accessibleInterface(id) == child) {
                return row;
            }
        }
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        if (!m_box) {
            return nullptr;
        }
        const QAbstractItemView* list = m_box->view();
        const QModelIndex under = list->indexAt(list->viewport()->mapFromGlobal(QPoint(x, y)));
        return under.isValid() ? child(under.row()) : nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        if (!m_box || !m_box->view()->isVisible()) {
            return nullptr;
        }
        const QModelIndex current = m_box->view()->currentIndex();
        return current.isValid() ? child(current.row()) : nullptr;
    }

private:
    QPointer<Dropdown> m_box;
    mutable std::map<int, QAccessible::Id> m_entries;
};

/// The accessibility factory for the lists of the program's dropdowns; every other object gets the
/// toolkit's own interface.
QAccessibleInterface* dropdownListInterface(const QString&, QObject* object) {
    auto* list = qobject_cast<QAbstractItemView*>(object);
    if (!list) {
        return nullptr;
    }
    for (QObject* up = list->parent(); up; up = up->parent()) {
        if (auto* box = dynamic_cast<Dropdown*>(up)) {
            return box->view() == list ? new DropdownList(box) : nullptr;
        }
    }
    return nullptr;
}

} // namespace

Dropdown::Dropdown(const char* key) {
    // Before the list exists, so that its interface is this program's from the first question on.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&dropdownListInterface);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(key);
    setFocusPolicy(Qt::StrongFocus);
}

void Dropdown::chooseEntry(int row) {
    const QModelIndex entry = model()->index(row, modelColumn(), rootModelIndex());
    if (!entry.isValid() || !entry.flags().testFlag(Qt::ItemIsEnabled)) {
        return;
    }
    hidePopup();
    setCurrentIndex(row);
    emit activated(row);
    emit textActivated(itemText(row));
}

void Dropdown::wheelEvent(QWheelEvent* event) {
    // Ignored, so the page under the pointer scrolls; the open list takes its own wheel events.
    event->ignore();
}

} // namespace kelvara
