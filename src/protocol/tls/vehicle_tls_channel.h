#pragma once

#include "core/clock.h"
#include "core/deferred.h"
#include "core/json.h"
#include "protocol/doip/doip_tls.h"

#include <QByteArray>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

class QProcess;

namespace kelvara {

struct VehicleTlsChannelOptions {
    /// The worker program; empty: the one installed beside this program.
    std::filesystem::path executablePath{};
    /// Times the wait for the worker's ready message.
    Clock* clock{&Clock::system()};
};

/// The application's end of a pinned TLS session that the TLS worker program holds: it starts
/// the worker, sends the connect request, checks the reported certificate against the pin and
/// then carries the vehicle's bytes both ways as JSON lines. One channel per connection; the
/// worker lives exactly as long as the channel. Hold it in a shared_ptr.
class VehicleTlsChannel final : public DoipTlsChannel, public std::enable_shared_from_this<VehicleTlsChannel> {
public:
    /// The longest line the worker may print, also while it is still unfinished.
    static constexpr qsizetype kMaxLine = 2'097'152;

    explicit VehicleTlsChannel(VehicleTlsChannelOptions options = {});
    ~VehicleTlsChannel() override;
    VehicleTlsChannel(const VehicleTlsChannel&) = delete;
    VehicleTlsChannel& operator=(const VehicleTlsChannel&) = delete;

    /// <folder of the running program>/vehicle_tls/kelvara_vehicle_tls.
    static std::filesystem::path defaultExecutablePath();
    /// Makes a new channel per connection, for the DoIP connection options.
    static DoipTlsChannelFactory factory(VehicleTlsChannelOptions options = {});

    const std::filesystem::path& executablePath() const { return m_executablePath; }

    [[nodiscard]] QCoro::Task<> connect(std::shared_ptr<DoipTlsBinding> binding, std::string host, int port,
                                        std::string source, std::chrono::milliseconds timeout, LogSink log) override;
    /// Delivers first what arrived before this call, in order.
    void listen(DoipByteStreamHandlers handlers) override;
    void add(QByteArrayView bytes) override;
    /// Kills the worker, fails a pending connect with "TLS connection cancelled." and ends the
    /// stream. It never sends the worker's close command.
    void destroy() override;

    bool isClosed() const { return m_closed; }
    /// The worker's process id while it runs, else 0.
    qint64 workerProcessId() const;

private:
    struct StreamEnd {};
    using StreamEvent = std::variant<QByteArray, std::exception_ptr, StreamEnd>;

    void startWorker(std::string requestLine);
    void readOutput();
    void onFinished();
    void receive(QByteArrayView chunk);
    void handleLine(const QByteArray& line);
    /// Hands on the bytes of a data line's Base64 text; fails the channel when it is not Base64.
    void deliverData(std::string_view base64);
    void fail(std::exception_ptr error);
    /// Hands an event to the subscriber, or keeps it until there is one.
    void deliver(StreamEvent event);
    void dispatch(StreamEvent event);
    bool listening() const;

    std::filesystem::path m_executablePath;
    Clock* m_clock;
    QProcess* m_process{nullptr};
    Deferred<Json> m_ready;
    bool m_closed{false};

    QByteArray m_line;             ///< the unfinished line
    qsizetype m_lineCharacters{0}; ///< UTF-8 characters in `m_line`
    bool m_skipLineFeed{false};    ///< the last line ended with a carriage return

    DoipByteStreamHandlers m_handlers;
    std::deque<StreamEvent> m_backlog; ///< what arrived while nobody listened
};

} // namespace kelvara
