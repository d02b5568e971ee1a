#pragma once

#include <QComboBox>

namespace kelvara {

/// A dropdown with the toolkit's own pointer and keyboard behaviour: a click or a release on an
/// entry, or Enter on the current one, chooses it, and every key is the toolkit's (a Space typed
/// into the open list is part of its search). Beyond that, the wheel over the closed field
/// scrolls what holds it instead of changing the choice, and assistive technology reads the
/// list's entries through interfaces of this program's own: an entry reports what the list shows
/// (the closed list none as focused, the chosen entry alone as selected), and its Toggle action
/// chooses it.
class Dropdown final : public QComboBox {
public:
    /// `key` is its object name.
    explicit Dropdown(const char* key);

    /// Chooses `row` as a click on its entry does: the list closes and `activated` tells of the
    /// choice, also when the entry was chosen already. A disabled or missing entry is not chosen.
    void chooseEntry(int row);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

} // namespace kelvara
