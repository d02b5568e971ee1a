#include "protocol/tls/vehicle_tls_channel.h"

#include "core/async.h"
#include "core/error.h"
#include "platform/strict_base64.h"
#include "protocol/tls/transport_certificate.h"
#include "protocol/tls/vehicle_tls_binding.h"
#include "protocol/tls/worker_data_line.h"
#include "vehicle_tls/data_line_form.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>

namespace kelvara {
namespace {

constexpr const char* kCancelled = "TLS connection cancelled.";

qsizetype utf8Characters(QByteArrayView bytes) {
    return std::count_if(bytes.begin(), bytes.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::string requestLine(const DoipTlsBinding& binding, const std::string& host, int port, const std::string& source,
                        std::chrono::milliseconds timeout) {
    // Only a pin binding knows a saved certificate; for any other the worker sees a first use,
    // and verifyPeer still decides on what it reports.
    const auto* pinned = dynamic_cast<const VehicleTlsBinding*>(&binding);
    const auto certificate = pinned ? pinned->savedCertificateDer() : std::nullopt;
    Json request = Json::object();
    request["host"] = host;
    request["port"] = port;
    request["source"] = source;
    request["timeout"] = static_cast<double>(timeout.count()) / 1000.0;
    request["certificateDer"] = certificate ? Json(*certificate) : Json(nullptr);
    return dumpCompact(request) + "\n";
}

std::string memberText(const Json& message, std::string_view key) {
    const Json* value = optionalMember(message, key);
    return value ? jsonText(*value) : std::string();
}

} // namespace

VehicleTlsChannel::VehicleTlsChannel(VehicleTlsChannelOptions options)
    : m_executablePath(options.executablePath.empty() ? defaultExecutablePath() : std::move(options.executablePath)),
      m_clock(options.clock) {}

VehicleTlsChannel::~VehicleTlsChannel() {
    m_handlers = {};
    destroy();
}

std::filesystem::path VehicleTlsChannel::defaultExecutablePath() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "vehicle_tls" /
           "kelvara_vehicle_tls";
}

DoipTlsChannelFactory VehicleTlsChannel::factory(VehicleTlsChannelOptions options) {
    return [options]() -> std::shared_ptr<DoipTlsChannel> { return std::make_shared<VehicleTlsChannel>(options); };
}

namespace {

/// Deletes a killed worker's process object once the event loop has reaped the worker. Waiting
/// for it here would hold up the loop, and deleting it while it runs would wait inside Qt.
void reapLater(QProcess* process) {
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater(); // this may run inside one of its signals
        return;
    }
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

} // namespace

qint64 VehicleTlsChannel::workerProcessId() const {
    return m_process ? m_process->processId() : 0;
}

QCoro::Task<> VehicleTlsChannel::connect(std::shared_ptr<DoipTlsBinding> binding, std::string host, int port,
                                         std::string source, std::chrono::milliseconds timeout, LogSink log) {
    // The channel's owner may drop it while this waits; the worker must still be ended here.
    const auto self = weak_from_this().lock();
    try {
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(m_executablePath, ignored)) {
            throw TlsHandshakeError(
                "The bundled vehicle TLS transport is missing. Reinstall the complete Kelvara app folder.");
        }
        if (m_closed) {
            throw TlsHandshakeError(kCancelled);
        }
        if (m_process || !binding) {
            throw StateError("A vehicle TLS channel connects once, with a binding.", ErrorReason::secureConnection);
        }
        startWorker(requestLine(*binding, host, port, source, timeout));
        auto withTimeoutTask = withTimeout(awaitDeferred(m_ready), timeout,
                                           "Vehicle TLS transport did not report ready.", *m_clock);
        const Json ready = co_await std::move(withTimeoutTask);
        const auto certificate = TransportCertificate::fromReadyMessage(ready);
        binding->verifyPeer(certificate.peerCertificate());
        if (log) {
            log("TLS established via bundled OpenSSL; protocol=" + memberText(ready, "protocol") +
                "; cipher=" + memberText(ready, "cipher") + "; certificate verified and VIN/gateway pin checked.");
        }
    } catch (...) {
        destroy();
        throw;
    }
}

void VehicleTlsChannel::startWorker(std::string requestLine) {
    m_process = new QProcess;
    QProcess* process = m_process;
    process->setProgram(QString::fromStdString(m_executablePath.string()));
    process->setArguments({});
    // Nobody reads the worker's diagnostics; a pipe left unread would block it once full.
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::started, process, [process, line = std::move(requestLine)] {
        process->write(line.data(), static_cast<qint64>(line.size()));
    });
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this] { readOutput(); });
    QObject::connect(process, &QProcess::finished, process, [this] { onFinished(); });
    QObject::connect(process, &QProcess::errorOccurred, process, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            fail(std::make_exception_ptr(TlsHandshakeError("The vehicle TLS transport could not be started: " +
                                                           m_process->errorString().toStdString())));
        }
    });
    process->start(QIODevice::ReadWrite);
}

void VehicleTlsChannel::readOutput() {
    const auto self = weak_from_this().lock();
    while (!m_closed && m_process && m_process->bytesAvailable() > 0) {
        receive(m_process->readAllStandardOutput());
    }
}

void VehicleTlsChannel::onFinished() {
    const auto self = weak_from_this().lock();
    readOutput();
    // The last line may lack its line break.
    if (!m_closed && !m_line.isEmpty()) {
        handleLine(std::exchange(m_line, {}));
    }
    fail(std::make_exception_ptr(TlsHandshakeError("Vehicle TLS transport stopped.")));
}

void VehicleTlsChannel::receive(QByteArrayView chunk) {
    qsizetype position = 0;
    while (position < chunk.size() && !m_closed) {
        if (m_skipLineFeed) {
            m_skipLineFeed = false;
            if (chunk[position] == '\n') {
                ++position;
                continue;
            }
        }
        qsizetype end = position;
        while (end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r') {
            ++end;
        }
        const QByteArrayView piece = chunk.sliced(position, end - position);
        m_lineCharacters += utf8Characters(piece);
        if (m_lineCharacters > kMaxLine) {
            fail(std::make_exception_ptr(FormatError("TLS transport frame too large.", ErrorReason::secureConnection)));
            return;
        }
        m_line.append(piece);
        if (end == chunk.size()) {
            return;
        }
        m_skipLineFeed = chunk[end] == '\r';
        position = end + 1;
        m_lineCharacters = 0;
        handleLine(std::exchange(m_line, {}));
    }
}

void VehicleTlsChannel::handleLine(const QByteArray& line) {
    if (m_closed) {
        return;
    }
    const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
    if (const auto data = vehicle_tls::compactDataText(text)) {
        deliverData(*data);
        return;
    }
    // The transport's failure, with the reason the customer message tells by.
    Json message;
    try {
        message = parseJson(text, "worker line");
    } catch (const FormatError&) {
        fail(std::make_exception_ptr(
            FormatError("Vehicle TLS transport sent a line that is not JSON.", ErrorReason::secureConnection)));
        return;
    }
    if (!message.is_object()) {
        fail(std::make_exception_ptr(FormatError("Vehicle TLS transport sent a line that is not a JSON object.",
                                                 ErrorReason::secureConnection)));
        return;
    }
    const Json* error = optionalMember(message, "error");
    const Json* ready = optionalMember(message, "ready");
    const Json* data = optionalMember(message, "data");
    const Json* closed = optionalMember(message, "closed");
    if (error) {
        fail(std::make_exception_ptr(TlsHandshakeError("Vehicle TLS: " + jsonText(*error))));
    } else if (ready && *ready == true && !m_ready.isSettled()) {
        m_ready.resolve(std::move(message));
    } else if (data && data->is_string()) {
        deliverData(data->get_ref<const std::string&>());
    } else if (closed && *closed == true) {
        fail(std::make_exception_ptr(SocketError("Vehicle closed the TLS connection.", ErrorReason::secureConnection)));
    }
}

void VehicleTlsChannel::deliverData(std::string_view base64) {
    auto bytes = decodeStrictBase64(base64);
    if (!bytes) {
        fail(std::make_exception_ptr(
            FormatError("Vehicle TLS transport sent data that is not Base64.", ErrorReason::secureConnection)));
        return;
    }
    deliver(std::move(*bytes));
}

void VehicleTlsChannel::listen(DoipByteStreamHandlers handlers) {
    const auto self = weak_from_this().lock();
    m_handlers = std::move(handlers);
    // A handler may add to the backlog (by destroying the channel) or unsubscribe meanwhile.
    while (!m_backlog.empty() && listening()) {
        auto event = std::move(m_backlog.front());
        m_backlog.pop_front();
        dispatch(std::move(event));
    }
}

bool VehicleTlsChannel::listening() const {
    return m_handlers.onData || m_handlers.onError || m_handlers.onEnd;
}

void VehicleTlsChannel::deliver(StreamEvent event) {
    if (!listening() || !m_backlog.empty()) {
        m_backlog.push_back(std::move(event));
        return;
    }
    dispatch(std::move(event));
}

void VehicleTlsChannel::dispatch(StreamEvent event) {
    // A handler may unsubscribe or destroy the channel while it runs: call copies.
    if (auto* chunk = std::get_if<QByteArray>(&event)) {
        if (auto onData = m_handlers.onData) {
            onData(std::move(*chunk));
        }
    } else if (auto* error = std::get_if<std::exception_ptr>(&event)) {
        if (auto onError = m_handlers.onError) {
            onError(*error);
        }
    } else if (auto onEnd = m_handlers.onEnd) {
        onEnd();
    }
}

void VehicleTlsChannel::add(QByteArrayView bytes) {
    if (m_closed || !m_process) {
        throw SocketError("TLS transport is closed.", ErrorReason::secureConnection);
    }
    const std::string line = workerDataLine(bytes);
    m_process->write(line.data(), static_cast<qint64>(line.size()));
}

void VehicleTlsChannel::fail(std::exception_ptr error) {
    if (m_closed) {
        return;
    }
    if (!m_ready.isSettled()) {
        m_ready.reject(error);
    } else {
        deliver(error);
    }
    destroy();
}

void VehicleTlsChannel::destroy() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_ready.reject(std::make_exception_ptr(TlsHandshakeError(kCancelled)));
    if (QProcess* process = std::exchange(m_process, nullptr)) {
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        process->kill();
        process->closeWriteChannel();
        reapLater(process);
    }
    m_line.clear();
    deliver(StreamEnd{});
}

} // namespace kelvara
