#include "vehicle_tls/vehicle_tls_worker.h"

#include "vehicle_tls/data_line_form.h"
#include "vehicle_tls/mercedes_tls_trust.h"
#include "vehicle_tls/worker_error.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace kelvara::vehicle_tls {
namespace {

// ---- the connect request ----

const Json& member(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end()) {
        fail(ErrorKind::missingKey, std::string("Missing member \"") + key + "\".");
    }
    return *it;
}

std::string addressMember(const Json& value, const char* key) {
    if (!value.is_string() || !parseIpv4(value.get<std::string>())) {
        fail(ErrorKind::address, std::string("\"") + key + "\" is not an IPv4 address.");
    }
    return value.get<std::string>();
}

bool isLinkLocal(unsigned address) {
    return (address >> 16) == 0xA9FE;
}
bool isLoopback(unsigned address) {
    return (address >> 24) == 127;
}

// ---- the ready line ----

std::string nameText(const X509_NAME* name) {
    if (name == nullptr || X509_NAME_entry_count(name) == 0) {
        return {};
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

long long epochSeconds(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return 0;
    }
    return static_cast<long long>(timegm(&parts));
}

std::string sha256Hex(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

Bytes derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) {
        return {};
    }
    Bytes bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

Json readyLine(const Bytes& der, SSL* ssl, int fd) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                            X509_free);
    Json line;
    line["ready"] = true;
    line["certificateDer"] = encodeBase64(der);
    line["start"] = epochSeconds(certificate ? X509_get0_notBefore(certificate.get()) : nullptr);
    line["end"] = epochSeconds(certificate ? X509_get0_notAfter(certificate.get()) : nullptr);
    line["subject"] = nameText(certificate ? X509_get_subject_name(certificate.get()) : nullptr);
    line["issuer"] = nameText(certificate ? X509_get_issuer_name(certificate.get()) : nullptr);
    line["sha256"] = sha256Hex(der);
    line["protocol"] = SSL_get_version(ssl);
    line["cipher"] = SSL_get_cipher_name(ssl);
    line["openssl"] = OpenSSL_version(OPENSSL_VERSION);
    line["localPort"] = localPort(fd);
    return line;
}

// ---- the TLS session ----

/// The TLS session over its TCP connection. Closing sends close_notify without waiting for the
/// answer, then closes the socket.
class TlsSession {
public:
    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession() { close(); }

    void open(Fd socket, SSL_CTX* context) {
        m_socket = std::move(socket);
        m_ssl.reset(SSL_new(context));
        if (!m_ssl || SSL_set_fd(m_ssl.get(), m_socket.get()) != 1) {
            fail(ErrorKind::tls, takeOpenSslError("Cannot create the TLS session."));
        }
        // A gateway that drops the connection without close_notify has closed it all the same.
        SSL_set_options(m_ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A record is read in one call instead of its header and its body apart.
        SSL_set_read_ahead(m_ssl.get(), 1);
        SSL_set_connect_state(m_ssl.get());
    }

    void handshake(TimePoint deadline) {
        for (;;) {
            const int result = SSL_connect(m_ssl.get());
            if (result == 1) {
                return;
            }
            awaitRetry(result, deadline, ErrorKind::tls, "TLS handshake");
        }
    }

    void writeAll(const Bytes& bytes, TimePoint deadline) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            std::size_t count = 0;
            const int result = SSL_write_ex(m_ssl.get(), bytes.data() + written, bytes.size() - written, &count);
            if (result == 1) {
                written += count;
                continue;
            }
            awaitRetry(result, deadline, ErrorKind::socket, "Sending to the gateway");
        }
    }

    enum class ReadStatus {
        data,
        wantRead,  ///< the socket must have bytes first
        wantWrite, ///< the TLS layer must send first and the socket takes nothing now
        ended
    };
    ReadStatus read(unsigned char* buffer, std::size_t capacity, std::size_t& count) {
        const int result = SSL_read_ex(m_ssl.get(), buffer, capacity, &count);
        if (result == 1) {
            return ReadStatus::data;
        }
        const int error = SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) {
            return ReadStatus::wantRead;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            return ReadStatus::wantWrite;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            return ReadStatus::ended;
        }
        fail(error == SSL_ERROR_SSL ? ErrorKind::tls : ErrorKind::socket,
             "Receiving from the gateway failed: " + failureText(error) + ".");
    }

    /// Bytes from the gateway wait inside the TLS layer, decrypted or not: a read may succeed
    /// although the socket shows nothing.
    bool hasBufferedInput() const { return SSL_has_pending(m_ssl.get()) == 1; }
    X509* peerCertificate() const { return SSL_get0_peer_certificate(m_ssl.get()); }
    SSL* ssl() const { return m_ssl.get(); }
    int fd() const { return m_socket.get(); }

    void close() {
        if (m_ssl) {
            if (SSL_is_init_finished(m_ssl.get())) {
                SSL_shutdown(m_ssl.get()); // non-blocking: sends close_notify if the socket takes it
            }
            m_ssl.reset();
            ERR_clear_error();
        }
        m_socket.reset();
    }

private:
    /// After a TLS call that did not complete: waits for the socket it needs, or fails with
    /// "<what> timed out." / "<what> failed: <reason>.".
    void awaitRetry(int result, TimePoint deadline, ErrorKind failureKind, const std::string& what) {
        const int error = SSL_get_error(m_ssl.get(), result);
        if (peerClosed(error)) {
            ERR_clear_error();
            fail(ErrorKind::connection, what + " failed: vehicle closed TCP connection.");
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail(failureKind, what + " failed: " + failureText(error) + ".");
        }
        if (!waitFor(m_socket.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline).ready) {
            fail(ErrorKind::timeout, what + " timed out.");
        }
    }

    /// The gateway ended the TCP connection: an end of stream (which SSL_OP_IGNORE_UNEXPECTED_EOF
    /// reports as a clean end) or a reset, rather than anything the TLS layer found wrong.
    static bool peerClosed(int error) {
        if (error == SSL_ERROR_ZERO_RETURN) {
            return true;
        }
        return error == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE);
    }

    std::string failureText(int error) {
        if (error == SSL_ERROR_SYSCALL) {
            const int code = errno;
            ERR_clear_error();
            return code != 0 ? std::strerror(code) : "the connection ended unexpectedly";
        }
        const long verify = SSL_get_verify_result(m_ssl.get());
        std::string text = takeOpenSslError("TLS protocol error");
        if (verify != X509_V_OK) {
            text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
        }
        return text;
    }

    Fd m_socket;
    SslPtr m_ssl;
};

// ---- the output ----

void writeAllToStdout(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            fail(ErrorKind::output, "The application stopped reading the worker's output.");
        }
        written += static_cast<std::size_t>(count);
    }
}

// ---- the relay ----

/// The message a line holds; a line that cannot be parsed ends the session as a value error.
Json parseInputLine(const std::string& line) {
    try {
        return parseMessage(line);
    } catch (const WorkerError& error) {
        fail(ErrorKind::value, error.message());
    }
}

/// Reads what the application has sent; a failed read ends the session as a value error.
void readMoreInput(LineReader& input) {
    try {
        input.readChunk();
    } catch (const WorkerError& error) {
        if (error.kind() == ErrorKind::interrupted) {
            throw;
        }
        fail(ErrorKind::value, error.message());
    }
}

/// Sends the bytes of a data message's Base64 text to the gateway.
void writeData(std::string_view text, TlsSession& session, Seconds sessionTimeout) {
    // Refuse by the encoded length first, so an oversized line is never decoded.
    if (text.size() / 4 * 3 > kMaxWrite + 2) {
        fail(ErrorKind::value, "TLS write size exceeded.");
    }
    const Bytes bytes = decodeBase64Strict(text);
    if (bytes.size() > kMaxWrite) {
        fail(ErrorKind::value, "TLS write size exceeded.");
    }
    session.writeAll(bytes, deadlineAfter(sessionTimeout));
}

/// Applies one message; false when it ends the session normally.
bool applyMessage(const Json& message, TlsSession& session, Seconds sessionTimeout) {
    if (isCloseCommand(message)) {
        return false;
    }
    if (!message.is_object()) {
        fail(ErrorKind::value, "A worker message is not a JSON object.");
    }
    const Json& data = member(message, "data");
    if (!data.is_string()) {
        fail(ErrorKind::value, "\"data\" must be Base64 text.");
    }
    writeData(data.get_ref<const std::string&>(), session, sessionTimeout);
    return true;
}

/// Applies the message of one line; false when it ends the session normally. Data lines in the
/// application's own form skip the JSON parser: they are most of what a session carries.
bool applyLine(const std::string& line, TlsSession& session, Seconds sessionTimeout) {
    if (const auto text = compactDataText(line)) {
        writeData(*text, session, sessionTimeout);
        return true;
    }
    return applyMessage(parseInputLine(line), session, sessionTimeout);
}

/// One thread waits on the gateway and the application's input together, so a request goes
/// from the input to the gateway without a hop between threads. Messages are applied in the
/// order they arrived; input not yet read waits in the pipe, which bounds it. Every turn looks at
/// both, so a gateway that keeps sending does not hold the application's messages back, and the
/// socket is read only when it (or the TLS layer) has something.
void relay(TlsSession& session, LineReader& input, Seconds sessionTimeout) {
    std::vector<unsigned char> buffer(kMaxReceive);
    // After the handshake, as after any read that gave data, the TLS layer may hold bytes.
    auto lastRead = TlsSession::ReadStatus::data;
    for (;;) {
        throwIfInterrupted();
        while (const auto line = input.takeBufferedLine()) {
            if (!applyLine(*line, session, sessionTimeout)) {
                return;
            }
        }
        if (input.atEnd()) {
            return; // as a close command would
        }
        // The session lasts as long as the application wants it: the wait for the gateway or
        // the input has no deadline. Bytes inside the TLS layer need no wait, unless the last
        // read found them to be part of a record only.
        const bool buffered = lastRead == TlsSession::ReadStatus::data && session.hasBufferedInput();
        const short socketEvents = lastRead == TlsSession::ReadStatus::wantWrite ? POLLOUT : POLLIN;
        const WaitResult woke = waitFor(session.fd(), socketEvents, buffered ? MonotonicClock::now() : TimePoint::max(),
                                        input.fd());
        if (woke.woken) {
            readMoreInput(input);
        }
        if (!woke.ready && !buffered) {
            continue;
        }
        std::size_t count = 0;
        lastRead = session.read(buffer.data(), buffer.size(), count);
        if (lastRead == TlsSession::ReadStatus::data) {
            writeAllToStdout(dataLine(buffer.data(), count));
        } else if (lastRead == TlsSession::ReadStatus::ended) {
            writeMessage(Json{{"closed", true}});
            return;
        }
    }
}

} // namespace

ConnectRequest parseConnectRequest(const Json& message) {
    if (!message.is_object()) {
        fail(ErrorKind::value, "The connect request is not a JSON object.");
    }
    const Json& host = member(message, "host");
    const Json& source = member(message, "source");
    const Json& port = member(message, "port");
    const Json& timeout = member(message, "timeout");

    ConnectRequest request;
    request.host = addressMember(host, "host");
    request.source = addressMember(source, "source");
    const unsigned hostAddress = *parseIpv4(request.host);
    const unsigned sourceAddress = *parseIpv4(request.source);
    const bool direct = (isLinkLocal(hostAddress) && isLinkLocal(sourceAddress)) ||
                        (isLoopback(hostAddress) && isLoopback(sourceAddress));
    if (!direct) {
        fail(ErrorKind::value, "Vehicle TLS transport requires the direct wired link.");
    }

    request.timeout = sessionTimeout(timeout);

    if (!port.is_number_integer()) {
        fail(ErrorKind::value, "\"port\" must be an integer.");
    }
    const std::int64_t portValue = port.is_number_unsigned() && port.get<std::uint64_t>() > 65535
                                       ? 0
                                       : port.get<std::int64_t>();
    if (portValue < 1 || portValue > 65535) {
        fail(ErrorKind::value, "\"port\" must be between 1 and 65535.");
    }
    request.port = static_cast<int>(portValue);

    const auto pin = message.find("certificateDer");
    if (pin != message.end() && !pin->is_null()) {
        if (!pin->is_string()) {
            fail(ErrorKind::value, "\"certificateDer\" must be Base64 text or null.");
        }
        if (!pin->get_ref<const std::string&>().empty()) {
            request.certificateDer = pin->get<std::string>();
        }
    }
    return request;
}

Seconds sessionTimeout(const Json& timeout) {
    // A time budget that is not a finite number would make every deadline meaningless.
    if (!timeout.is_number() || !std::isfinite(timeout.get<double>())) {
        fail(ErrorKind::value, "\"timeout\" must be a finite number of seconds.");
    }
    return Seconds(std::clamp(timeout.get<double>(), kMinTimeoutSeconds, kMaxTimeoutSeconds));
}

// ---- lines ----

std::optional<std::string> LineReader::readLine() {
    for (;;) {
        if (auto line = takeBufferedLine()) {
            return line;
        }
        if (atEnd()) {
            return std::nullopt;
        }
        readChunk();
    }
}

std::optional<std::string> LineReader::takeBufferedLine() {
    const std::size_t end = m_buffer.find('\n', m_scanned);
    if (end != std::string::npos) {
        if (end + 1 > kMaxLine) {
            fail(ErrorKind::value, "TLS transport message size exceeded.");
        }
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        m_scanned = 0;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }
    m_scanned = m_buffer.size();
    if (m_buffer.size() > kMaxLine) {
        fail(ErrorKind::value, "TLS transport message size exceeded.");
    }
    if (!m_ended || m_buffer.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(m_buffer);
    m_buffer.clear();
    m_scanned = 0;
    return line;
}

void LineReader::readChunk() {
    char chunk[65536];
    const ssize_t count = ::read(m_fd, chunk, sizeof chunk);
    if (count < 0) {
        if (errno == EINTR) {
            throwIfInterrupted();
            return;
        }
        fail(ErrorKind::socket, std::string("Reading the worker's input failed: ") + std::strerror(errno) + ".");
    }
    if (count == 0) {
        m_ended = true;
    } else {
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

Json readMessage(LineReader& reader) {
    const std::optional<std::string> line = reader.readLine();
    if (!line) {
        return Json{{"close", true}};
    }
    return parseMessage(*line);
}

Json parseMessage(const std::string& line) {
    try {
        return Json::parse(line);
    } catch (const Json::parse_error& error) {
        // The message names the position only: the line may carry vehicle bytes.
        fail(ErrorKind::json, "A worker message is not valid JSON (at byte " + std::to_string(error.byte) + ").");
    } catch (const Json::exception&) {
        fail(ErrorKind::json, "A worker message holds a number out of range.");
    }
}

bool isCloseCommand(const Json& message) {
    if (!message.is_object()) {
        return false;
    }
    const auto close = message.find("close");
    return close != message.end() && close->is_boolean() && close->get<bool>();
}

void writeMessage(const Json& message) {
    writeAllToStdout(message.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n");
}

std::string dataLine(const unsigned char* data, std::size_t size) {
    std::string line;
    line.reserve(kDataLineStart.size() + (size + 2) / 3 * 4 + kDataLineEnd.size() + 1);
    line += kDataLineStart;
    appendBase64(line, data, size);
    line += kDataLineEnd;
    line += '\n';
    return line;
}

// ---- the session ----

void run(LineReader& input) {
    const ConnectRequest request = parseConnectRequest(readMessage(input));
    const TimePoint deadline = deadlineAfter(request.timeout);

    TlsTrustSettings settings;
    settings.port = request.port;
    settings.localAddress = request.source;
    settings.connectTimeout = request.timeout;
    settings.readTimeout = request.timeout;
    settings.legacyServerConnect = true;
    QuietTrace trace;
    const Bytes probed = probeCertificate(settings, NetworkOptions{}, request.host, deadline, trace, connectTcp);

    if (request.certificateDer && decodeBase64Strict(*request.certificateDer) != probed) {
        fail(ErrorKind::tls, "Vehicle gateway certificate changed; replacement refused.");
    }
    const SslContextPtr context = pinnedContext(probed, settings);

    const Seconds minimum(0.001);
    TlsSession session;
    session.open(connectTcp(request.host, request.port, request.source, std::max(minimum, timeLeft(deadline)), {}),
                 context.get());
    session.handshake(std::max(deadline, deadlineAfter(minimum)));
    X509* peer = session.peerCertificate();
    if (peer == nullptr || derOf(peer) != probed) {
        fail(ErrorKind::tls, "Vehicle certificate changed between probe and connection.");
    }
    writeMessage(readyLine(probed, session.ssl(), session.fd()));
    relay(session, input, request.timeout);
}

} // namespace kelvara::vehicle_tls
