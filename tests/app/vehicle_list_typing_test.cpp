#include "app/rapid_test_page_fixture.h"
#include "app/vehicle_selection.h"
#include "app/window_steps.h"

#include "kelvara_build_paths.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QComboBox>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::test {
namespace {

/// The step the user took last before typing into a list.
enum class LastStep {
    brandChange,
    modelChange,
    yearChange,
    lookup,
    backFromTestPage
};

std::string nameOf(LastStep step) {
    switch (step) {
    case LastStep::brandChange:
        return "afterABrandChange";
    case LastStep::modelChange:
        return "afterAModelChange";
    case LastStep::yearChange:
        return "afterAYearChange";
    case LastStep::lookup:
        return "afterALookup";
    case LastStep::backFromTestPage:
        return "backFromTheTestPage";
    }
    return {};
}

void PrintTo(LastStep step, std::ostream* out) {
    *out << nameOf(step);
}

/// The vehicle the last step leaves chosen.
struct Vehicle {
    std::string brand;
    std::string model;
    std::optional<int> year;
};

/// One row of the table: `typed` into the list `list` (its list opened first, or the closed field).
struct TypingCase {
    Vehicle vehicle;
    const char* list;
    QString typed;
    bool intoOpenList;
};

/// What the keys did to a dropdown: after the typed text, and after Enter in a list still open.
struct Outcome {
    bool openAfterTyping{false};
    int shownAfterTyping{-1};
    int chosenAfterTyping{-1};
    int shown{-1};
    int chosen{-1};
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "after typing " << (outcome.openAfterTyping ? "open" : "closed") << ", showing " << outcome.shownAfterTyping
         << ", chosen " << outcome.chosenAfterTyping << "; at the end showing " << outcome.shown << ", chosen "
         << outcome.chosen;
}

/// What the user types of a name: all of it, and its start up to the first letter after a space
/// (a typeahead that goes on past the space), or its first half.
std::vector<QString> typedForms(const QString& name) {
    const qsizetype space = name.indexOf(' ');
    const qsizetype prefix = space >= 0 && space + 2 <= name.size() ? space + 2
                                                                    : std::max<qsizetype>(1, name.size() / 2);
    return {name, name.left(prefix)};
}

QString qString(const std::string& text) {
    return QString::fromStdString(text);
}

/// The names a list offers for `vehicle`, as the catalogue and the supported vehicles hold them.
std::vector<QString> namesIn(const char* list, const Vehicle& vehicle, const VehicleCatalogue& catalogue) {
    std::vector<QString> names;
    const std::string_view field = list;
    if (field == "brand") {
        for (const auto& brand : supportedVehicles()) {
            names.push_back(qString(brand.brand));
        }
    } else if (field == "model") {
        for (const auto& model : supportedModels(vehicle.brand)) {
            names.push_back(qString(model));
        }
    } else if (field == "modelYear") {
        for (const int year : catalogue.years(vehicle.brand, vehicle.model)) {
            names.push_back(QString::number(year));
        }
    } else if (vehicle.year) {
        for (const auto& variant : catalogue.variants(vehicle.brand, vehicle.model, vehicle.year)) {
            names.push_back(qString(variant.label()));
        }
    }
    return names;
}

/// The vehicles `step` can leave chosen with the bench catalogue: a brand change leaves a brand's
/// first model, a model change any model, the others any model year.
std::vector<Vehicle> vehiclesAfter(LastStep step, const VehicleCatalogue& catalogue) {
    std::vector<Vehicle> vehicles;
    for (const auto& brand : supportedVehicles()) {
        for (const auto& model : brand.models) {
            if (step == LastStep::brandChange) {
                vehicles.push_back({brand.brand, model, std::nullopt});
                break;
            }
            if (step == LastStep::modelChange) {
                vehicles.push_back({brand.brand, model, std::nullopt});
                continue;
            }
            for (const int year : catalogue.years(brand.brand, model)) {
                vehicles.push_back({brand.brand, model, year});
            }
        }
    }
    return vehicles;
}

/// Every name of every list that `step` leaves filled, typed whole and in part, into the open and
/// into the closed list; each list's names once per step, from the first vehicle that shows them.
std::vector<TypingCase> casesAfter(LastStep step, const VehicleCatalogue& catalogue) {
    std::vector<TypingCase> cases;
    std::set<std::string> listsTyped;
    for (const Vehicle& vehicle : vehiclesAfter(step, catalogue)) {
        const std::string year = vehicle.year ? std::to_string(*vehicle.year) : std::string();
        const std::pair<const char*, std::string> lists[] = {
            {"brand", ""},
            {"model", vehicle.brand},
            {"modelYear", vehicle.brand + "\n" + vehicle.model},
            {"variant", vehicle.brand + "\n" + vehicle.model + "\n" + year},
        };
        for (const auto& [list, contents] : lists) {
            const std::vector<QString> names = namesIn(list, vehicle, catalogue);
            if (names.empty() || !listsTyped.insert(std::string(list) + "\n" + contents).second) {
                continue;
            }
            QStringList typedHere; // names that begin alike have a prefix in common, typed once
            for (const QString& name : names) {
                for (const QString& typed : typedForms(name)) {
                    if (typedHere.contains(typed)) {
                        continue;
                    }
                    typedHere << typed;
                    for (const bool open : {true, false}) {
                        cases.push_back({vehicle, list, typed, open});
                    }
                }
            }
        }
    }
    return cases;
}

/// A key for `character` as the keyboard sends it, through the window system to the window, which
/// hands it to the open list or to the focused field as on the desktop.
void typeCharacter(QWindow* window, QChar character) {
    const char ascii = character.toLatin1();
    const auto key = character.unicode() < 0x80 ? QTest::asciiToKey(ascii)
                                                : static_cast<Qt::Key>(character.toUpper().unicode());
    QTest::sendKeyEvent(QTest::Click, window, key, QString(character),
                        character.isUpper() ? Qt::ShiftModifier : Qt::NoModifier);
}

/// Types `text` as after a pause longer than the toolkit's typing interval: its first key begins a
/// search of its own (an interval of 0 ms, which the pause is past), and the rest continue it
/// however long a busy machine takes between them (`typingInterval`).
void typeAfterAPause(QWindow* window, const QString& text, int typingInterval) {
    QApplication::setKeyboardInputInterval(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (const QChar character : text) {
        typeCharacter(window, character);
        QApplication::setKeyboardInputInterval(typingInterval);
    }
    QApplication::setKeyboardInputInterval(typingInterval);
}

/// Keys into a list of the bench's vehicle selection, compared with a stock dropdown of the same
/// style given the same items and the same keys. The typing interval is long while the table runs,
/// so that a busy machine does not end a search between two keys; each row begins a search of its
/// own, as after a pause.
class VehicleListTypingTest : public RapidTestPageFixture, public ::testing::WithParamInterface<LastStep> {
protected:
    VehicleListTypingTest() {
        const std::filesystem::path bench = std::filesystem::path(KELVARA_SOURCE_DIR) / "assets";
        const std::filesystem::path data = m_data.path() / "assets";
        std::filesystem::copy_file(bench / "vehicle_catalogue.json", data / "vehicle_catalogue.json",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy(bench / "profiles", data / "profiles",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        QApplication::setKeyboardInputInterval(kTypingInterval);
    }
    ~VehicleListTypingTest() override { QApplication::setKeyboardInputInterval(m_typingInterval); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open({}));
        m_stock = new QComboBox(m_window.get());
        m_stock->setGeometry(m_window->width() - 260, m_window->height() - 40, 240, 32);
        m_stock->show();
        QObject::connect(m_stock, &QComboBox::activated, m_stock, [this](int row) { m_stockChosen = row; });
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
        // The table compares choices, not pictures: the page is not painted, which keeps it quick.
        m_window->setUpdatesEnabled(false);
    }

    /// Takes `step` so that it leaves `vehicle` chosen and the vehicle lists on the screen.
    void take(LastStep step, const Vehicle& vehicle) {
        switch (step) {
        case LastStep::brandChange:
            ASSERT_NO_FATAL_FAILURE(showTheLists());
            choose("brand", otherEntry("brand", qString(vehicle.brand)));
            choose("brand", qString(vehicle.brand));
            break;
        case LastStep::modelChange:
            // Through another brand, which clears the year of a brand with a single model.
            ASSERT_NO_FATAL_FAILURE(showTheLists());
            choose("brand", otherEntry("brand", qString(vehicle.brand)));
            choose("brand", qString(vehicle.brand));
            choose("model", otherEntry("model", qString(vehicle.model)));
            choose("model", qString(vehicle.model));
            break;
        case LastStep::yearChange:
            ASSERT_NO_FATAL_FAILURE(showTheLists());
            ASSERT_NO_FATAL_FAILURE(chooseUpToTheModel(vehicle));
            choose("modelYear", otherEntry("modelYear", QString::number(*vehicle.year)));
            choose("modelYear", QString::number(*vehicle.year));
            break;
        case LastStep::lookup:
            ASSERT_NO_FATAL_FAILURE(lookUp(vehicle));
            break;
        case LastStep::backFromTestPage:
            ASSERT_NO_FATAL_FAILURE(showTheLists());
            ASSERT_NO_FATAL_FAILURE(chooseUpToTheModel(vehicle));
            choose("modelYear", QString::number(*vehicle.year));
            if (!pageState().variant) {
                choose("variant", part<QComboBox>("variant")->itemText(0));
            }
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("confirmVehicle")));
            ASSERT_TRUE(pageState().vehicleConfirmed);
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("changeVehicle")));
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("selectManually")));
            break;
        }
        ASSERT_NO_FATAL_FAILURE(letThePageStandStill());
        ASSERT_EQ(pageState().brand, vehicle.brand);
        ASSERT_EQ(pageState().model, vehicle.model);
        ASSERT_EQ(pageState().modelYear, vehicle.year);
    }

    /// The stock dropdown given the items and the choice of `field`, then each typed into.
    std::pair<Outcome, Outcome> typeInto(QComboBox* field, const TypingCase& row) {
        {
            const QSignalBlocker blocker(m_stock);
            m_stock->clear();
            for (int item = 0; item < field->count(); ++item) {
                m_stock->addItem(field->itemText(item), field->itemData(item));
            }
            m_stock->setCurrentIndex(field->currentIndex());
        }
        m_stockChosen = m_stock->currentIndex();
        const Outcome program = typeKeys(
            field, [this, field] { return chosenRow(field); }, row);
        return {program, typeKeys(
                             m_stock, [this] { return m_stockChosen; }, row)};
    }

    QComboBox* m_stock{nullptr};

private:
    static constexpr int kTypingInterval = 3600 * 1000;

    /// The row of `field` that holds what the page has chosen, or -1.
    int chosenRow(QComboBox* field) {
        const RapidTestPageState& state = pageState();
        const std::string list = field->objectName().toStdString();
        if (list == "brand") {
            return field->findText(qString(state.brand));
        }
        if (list == "model") {
            return field->findText(qString(state.model));
        }
        if (list == "modelYear") {
            return state.modelYear ? field->findData(*state.modelYear) : -1;
        }
        if (!state.variant) {
            return -1;
        }
        const auto variants = page().offeredVariants(state.modelYear);
        const auto found = std::find(variants.begin(), variants.end(), *state.variant);
        return found != variants.end() ? static_cast<int>(found - variants.begin()) : -1;
    }

    Outcome typeKeys(QComboBox* box, const std::function<int()>& chosen, const TypingCase& row) {
        QWindow* window = m_window->windowHandle();
        box->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(box->hasFocus()) << box->objectName().toStdString();
        if (row.intoOpenList) {
            QTest::keyClick(window, Qt::Key_Down, Qt::AltModifier);
            EXPECT_TRUE(box->view()->isVisible()) << "Alt+Down opened no list";
        }
        typeAfterAPause(window, row.typed, kTypingInterval);
        Outcome outcome;
        outcome.openAfterTyping = box->view()->isVisible();
        outcome.shownAfterTyping = box->currentIndex();
        outcome.chosenAfterTyping = chosen();
        if (outcome.openAfterTyping) {
            QTest::keyClick(window, Qt::Key_Return);
        }
        outcome.shown = box->currentIndex();
        outcome.chosen = chosen();
        if (box->view()->isVisible()) {
            box->hidePopup();
        }
        return outcome;
    }

    /// Ends the scrolls that the steps started (each with what it does at its end, such as moving
    /// the focus), as the user sees the page before typing.
    void letThePageStandStill() {
        QCoreApplication::processEvents(); // a step's scroll starts on the next turn
        for (auto* scroll : m_shell->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly)) {
            scroll->setCurrentTime(scroll->totalDuration());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(m_shell->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly).isEmpty());
    }

    void showTheLists() {
        if (pageState().vehicleConfirmed) {
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("changeVehicle")));
        }
        if (!pageState().manualMode) {
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("selectManually")));
        }
    }

    void chooseUpToTheModel(const Vehicle& vehicle) {
        choose("brand", qString(vehicle.brand));
        choose("model", qString(vehicle.model));
    }

    void lookUp(const Vehicle& vehicle) {
        if (pageState().vehicleConfirmed) {
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("changeVehicle")));
        }
        if (pageState().manualMode) {
            ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("backToLookup")));
        }
        auto* registration = part<QLineEdit>("registration");
        if (registration->text().isEmpty()) {
            QTest::keyClicks(registration, "ABC123");
        }
        m_lookupRecord = Json{{"engine_type", "electric"},
                              {"brand", vehicle.brand},
                              {"model", vehicle.model},
                              {"model_year", *vehicle.year},
                              {"catalogue_confirmation_required", true}};
        ASSERT_NO_FATAL_FAILURE(clickWhenReady(part<QPushButton>("lookupVehicle")));
        // Turns of the event loop without the pauses of QTest::qWaitFor: the fake answers at once.
        QDeadlineTimer deadline(kWaitMs);
        while ((controller().state().busy || !pageState().manualMode) && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(!controller().state().busy && pageState().manualMode) << "the lookup left no vehicle to complete";
    }

    /// An entry of the page's list `list` other than `name`; `name` when the list has no other.
    QString otherEntry(const char* list, const QString& name) {
        const auto* box = part<QComboBox>(list);
        for (int item = 0; item < box->count(); ++item) {
            if (box->itemText(item) != name) {
                return box->itemText(item);
            }
        }
        return name;
    }

    const ProgramTheme m_theme;
    const int m_typingInterval{QApplication::keyboardInputInterval()};
    int m_stockChosen{-1};
};

// Each row from the state its step leaves: the program's list ends where the stock one does, with
// the same entry shown and the same entry chosen, after the typed text and after Enter.
TEST_P(VehicleListTypingTest, aTypedNameChoosesWhatAStockDropdownChooses) {
    const std::vector<TypingCase> cases = casesAfter(GetParam(), controller().catalogue());
    ASSERT_FALSE(cases.empty());

    for (const TypingCase& row : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "\"" << row.typed.toStdString() << "\" into the " << (row.intoOpenList ? "open " : "closed ")
                     << row.list << " list of " << row.vehicle.brand << " " << row.vehicle.model << " "
                     << (row.vehicle.year ? std::to_string(*row.vehicle.year) : std::string()));
        ASSERT_NO_FATAL_FAILURE(take(GetParam(), row.vehicle));
        auto* field = part<QComboBox>(row.list);
        ASSERT_TRUE(field->isVisible() && field->isEnabled());
        const auto [program, stock] = typeInto(field, row);
        EXPECT_EQ(program, stock) << "items: " << [&] {
            QStringList items;
            for (int item = 0; item < m_stock->count(); ++item) {
                items << m_stock->itemText(item);
            }
            return items.join(" | ").toStdString();
        }();
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, VehicleListTypingTest,
                         ::testing::Values(LastStep::brandChange, LastStep::modelChange, LastStep::yearChange,
                                           LastStep::lookup, LastStep::backFromTestPage),
                         [](const ::testing::TestParamInfo<LastStep>& step) { return nameOf(step.param); });

} // namespace
} // namespace kelvara::test
