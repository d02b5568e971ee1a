#include "host/caller_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kelvara {
namespace {

// A terminal reports room for output once it holds fewer than 256 bytes; a pipe, once a page is
// free. Writes of this size after such a report go through without waiting.
constexpr std::size_t kWriteAtOnce = 256;

} // namespace

CallerStream::CallerStream(int fd) : std::ostream(nullptr), m_buffer(fd) {
    rdbuf(&m_buffer);
}

CallerStream::Buffer::Buffer(int fd) : m_fd(fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return;
    }
    m_socket = S_ISSOCK(status.st_mode);
    // A terminal reports room for output when it has room for one byte, and a blocking write then
    // waits for the rest; the flag goes on an open of this process's own, since the caller's
    // (a shell's terminal) is shared. A regular file is never reopened: that would lose its offset.
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        m_ownFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
}

CallerStream::Buffer::~Buffer() {
    if (m_ownFd >= 0) {
        ::close(m_ownFd);
    }
}

CallerStream::Buffer::int_type CallerStream::Buffer::overflow(int_type character) {
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
        const char byte = traits_type::to_char_type(character);
        writeWithoutWaiting(&byte, 1);
    }
    return traits_type::not_eof(character);
}

std::streamsize CallerStream::Buffer::xsputn(const char* text, std::streamsize count) {
    writeWithoutWaiting(text, static_cast<std::size_t>(count));
    return count;
}

ssize_t CallerStream::Buffer::writeWhatFits(const char* text, std::size_t count) {
    pollfd entry{.fd = m_fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0 || (entry.revents & POLLOUT) == 0) {
        errno = (entry.revents & (POLLERR | POLLNVAL)) != 0 ? EPIPE : EAGAIN;
        return -1;
    }
    return ::write(m_fd, text, std::min(count, kWriteAtOnce));
}

void CallerStream::Buffer::writeWithoutWaiting(const char* text, std::size_t count) {
    while (count > 0 && !m_failed) {
        ssize_t written = 0;
        if (m_socket) {
            written = ::send(m_fd, text, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (m_ownFd >= 0) {
            written = ::write(m_ownFd, text, count);
        } else {
            written = writeWhatFits(text, count);
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return; // no room now: this piece is dropped, a later one may fit
        }
        if (written <= 0) {
            m_failed = true;
            return;
        }
        text += written;
        count -= static_cast<std::size_t>(written);
    }
}

} // namespace kelvara
