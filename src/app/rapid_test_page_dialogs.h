#pragma once

#include "app/rapid_test_page_controller.h"

#include <QPointer>
#include <QWidget>

#include <chrono>

namespace kelvara {

/// The test attempt's two questions as window-modal dialogs over `parent`, opened with `open()`
/// and awaited on `finished`. A dialog that nobody answers closes itself after `kAnswerLimit`,
/// and a stop of the attempt closes it at once; both count as no answer.
class RapidTestPageDialogBoxes final : public BatteryTestAttemptHost {
public:
    static constexpr std::chrono::minutes kAnswerLimit{10};

    explicit RapidTestPageDialogBoxes(QWidget* parent) : m_parent(parent) {}

    [[nodiscard]] QCoro::Task<bool> approveNetworkPreparation(NetworkConsentText text, CancelSignal stop) override;
    [[nodiscard]] QCoro::Task<std::optional<std::size_t>> chooseConnectedVehicle(std::vector<std::string> vins,
                                                                                 CancelSignal stop) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace kelvara
