#pragma once

#include "app/report_form_rules.h"
#include "cloud/report_records.h"

#include <QObject>
#include <QPointer>

#ifndef Q_MOC_RUN
#include "platform/http/http_client.h"
#include <qcoro/qcorotask.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

class DesktopIntegration;
class ReportBackend;
class ShellController;

/// The reports of the main window: the history and the pending reports, the report of the
/// current reading (prepared once, then confirmed), and which report's file action ran last.
struct ReportsState {
    std::vector<Json> history{};
    std::vector<PreparedReport> pending{};
    std::optional<PreparedReport> prepared{};
    std::optional<ReportResult> result{};
    bool unconfirmed{false}; ///< the last submission may have reached the server anyway
    std::optional<std::string> fileUrl{};
    bool fileOpened{false};
};

/// Runs the report operations of the test page and the reports page through the window's action
/// runner and keeps their state.
class ReportsController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDownloadTimeout{45};
    /// A battery report is a few hundred kilobytes; anything far larger is not one.
    static constexpr std::int64_t kMaxPdfBytes = 64 * 1024 * 1024;

    ReportsController(ShellController& shell, std::shared_ptr<ReportBackend> backend, DesktopIntegration& desktop,
                      HttpClientFactory downloads, QObject* parent = nullptr);

    const ReportsState& state() const { return m_state; }
    ShellController& shell() { return m_shell; }

    /// The runner's operations; each completes when the runner has finished with it.
    [[nodiscard]] QCoro::Task<> generate(ReportReading reading, ReportSelection selection);
    [[nodiscard]] QCoro::Task<> open(std::string url);
    [[nodiscard]] QCoro::Task<> savePdf(std::string url, std::string certificateId);
    [[nodiscard]] QCoro::Task<> refresh();
    [[nodiscard]] QCoro::Task<> viewDealerInsight(std::string certificateId, std::string language);
    [[nodiscard]] QCoro::Task<> retryPending(PreparedReport report);
    void copyLink(const std::string& url);

    /// A new vehicle choice or a new reading: the report of the last reading is forgotten.
    void resetReading();

signals:
    void changed();

private:
    template <typename Change>
    void change(Change&& apply) {
        apply(m_state);
        emit changed();
    }
    void loadLists();
    [[nodiscard]] static QCoro::Task<> generateReport(QPointer<ReportsController> self, ReportReading reading,
                                                      ReportSelection selection);
    [[nodiscard]] static QCoro::Task<> openReport(QPointer<ReportsController> self, std::string url);
    [[nodiscard]] static QCoro::Task<> saveReport(QPointer<ReportsController> self, std::string url,
                                                  std::string certificateId);
    [[nodiscard]] static QCoro::Task<> reloadLists(QPointer<ReportsController> self);
    [[nodiscard]] static QCoro::Task<> openDealerInsight(QPointer<ReportsController> self, std::string certificateId,
                                                         std::string language);
    [[nodiscard]] static QCoro::Task<> resubmitPending(QPointer<ReportsController> self, PreparedReport report);
    [[nodiscard]] QCoro::Task<QByteArray> download(std::string url);

    ShellController& m_shell;
    std::shared_ptr<ReportBackend> m_backend;
    DesktopIntegration& m_desktop;
    HttpClientFactory m_downloads;
    ReportsState m_state;
};

} // namespace kelvara
