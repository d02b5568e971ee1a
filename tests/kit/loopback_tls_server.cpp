#include "kit/loopback_tls_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>
#include <thread>

namespace kelvara::test {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr readCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

void waitFor(int fd, int error, int timeoutMs) {
    pollfd entry{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&entry, 1, timeoutMs);
}

} // namespace

TlsServerConnection::TlsServerConnection(SSL* ssl, int fd, const LoopbackListener& listener,
                                         const std::atomic<int>& closeGeneration, int startGeneration)
    : m_ssl(ssl), m_fd(fd), m_listener(listener), m_closeGeneration(closeGeneration),
      m_startGeneration(startGeneration) {}

bool TlsServerConnection::shouldClose() const {
    return m_listener.stopping() || m_closeGeneration.load() != m_startGeneration;
}

std::optional<QByteArray> TlsServerConnection::read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        if (shouldClose()) {
            return std::nullopt;
        }
        std::size_t count = 0;
        if (SSL_read_ex(m_ssl, buffer, sizeof buffer, &count) == 1) {
            return QByteArray(buffer, static_cast<qsizetype>(count));
        }
        const int error = SSL_get_error(m_ssl, 0);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return QByteArray();
        }
        waitFor(m_fd, error, 10);
    }
}

bool TlsServerConnection::write(QByteArrayView bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        std::size_t count = 0;
        if (SSL_write_ex(m_ssl, bytes.data() + written, static_cast<std::size_t>(bytes.size() - written), &count) ==
            1) {
            written += static_cast<qsizetype>(count);
            continue;
        }
        const int error = SSL_get_error(m_ssl, 0);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || m_listener.stopping()) {
            ERR_clear_error();
            return false;
        }
        waitFor(m_fd, error, 10);
    }
    return true;
}

void TlsServerConnection::close() {
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

LoopbackTlsServer::LoopbackTlsServer(TestCertificate certificate, Mode mode)
    : LoopbackTlsServer(TlsServerOptions{std::move(certificate), {}, "127.0.0.1"}, mode) {}

LoopbackTlsServer::LoopbackTlsServer(TlsServerOptions options, Mode mode)
    : LoopbackTlsServer(std::move(options), Handler{}) {
    m_mode = mode;
}

LoopbackTlsServer::LoopbackTlsServer(TlsServerOptions options, Handler handler) : m_handler(std::move(handler)) {
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    X509Ptr certificate = readCertificate(options.certificate.certificatePem);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(options.certificate.privateKeyPem.data(),
                        static_cast<int>(options.certificate.privateKeyPem.size())),
        BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!m_context || !certificate || !key || SSL_CTX_use_certificate(m_context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context.get(), key.get()) != 1) {
        throw std::runtime_error("LoopbackTlsServer: cannot load the server certificate");
    }
    for (const TestCertificate& extra : options.chain) {
        X509Ptr chainCertificate = readCertificate(extra.certificatePem);
        SSL_CTX_add1_chain_cert(m_context.get(), chainCertificate.get());
    }
    m_listener = std::make_unique<LoopbackListener>([this](int fd, int) { serve(fd); }, options.address);
}

LoopbackTlsServer::Handler LoopbackTlsServer::forwardingTo(std::uint16_t port) {
    return [port](TlsServerConnection& connection) {
        const int upstream = connectLoopback(port);
        if (upstream < 0) {
            connection.close();
            return;
        }
        bool open = true;
        while (open && !connection.shouldClose()) {
            pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
            if (!connection.hasPending() && ::poll(fds, 2, 10) <= 0) {
                continue;
            }
            if (connection.hasPending() || fds[0].revents != 0) {
                const std::optional<QByteArray> down = connection.read(std::chrono::milliseconds(0));
                open = down && sendAllBytes(upstream, down->constData(), static_cast<std::size_t>(down->size()));
            }
            if (open && fds[1].revents != 0) {
                char chunk[65536];
                const ssize_t got = ::recv(upstream, chunk, sizeof chunk, 0);
                // The plain server ending ends the TLS connection the same way.
                open = got > 0 && connection.write(QByteArrayView(chunk, got));
            }
        }
        connection.close();
        ::close(upstream);
    };
}

LoopbackTlsServer::~LoopbackTlsServer() {
    m_listener->stop();
}

QByteArray LoopbackTlsServer::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void LoopbackTlsServer::serve(int fd) {
    // Taken before the handshake: a client may see its handshake done before this thread does.
    const int startGeneration = m_closeGeneration.load();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int result = SSL_accept(ssl.get());
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), result);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || m_listener->stopping() ||
            std::chrono::steady_clock::now() >= deadline) {
            ERR_clear_error();
            return; // a probe that only wanted the certificate ends here
        }
        waitFor(fd, error, 10);
    }
    m_handshakes.fetch_add(1);
    TlsServerConnection connection(ssl.get(), fd, *m_listener, m_closeGeneration, startGeneration);
    if (m_handler) {
        m_handler(connection);
        return;
    }
    switch (m_mode) {
    case Mode::echo:
        echo(connection);
        break;
    case Mode::close:
        connection.close();
        break;
    case Mode::stall:
        while (!connection.shouldClose()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
    }
}

void LoopbackTlsServer::echo(TlsServerConnection& connection) {
    for (;;) {
        const std::optional<QByteArray> bytes = connection.read(std::chrono::milliseconds(10));
        if (!bytes) {
            if (connection.shouldClose()) {
                connection.close();
            }
            return;
        }
        if (bytes->isEmpty()) {
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            m_received.append(*bytes);
        }
        if (!connection.write(*bytes)) {
            return;
        }
    }
}

} // namespace kelvara::test
