#include "host/caller_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvara {
namespace {

// A terminal reports room for output once it holds fewer than 256 bytes; a pipe, once a page is
// free. Writes of this size after such a report go through without waiting.
constexpr std::size_t kWriteAtOnce = 256;

} // namespace

CallerStream::CallerStream(int fd) : std::ostream(nullptr), m_buffer(fd) {
    rdbuf(&m_buffer);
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

void CallerStream::Buffer::writeWithoutWaiting(const char* text, std::size_t count) {
    while (count > 0 && !m_failed) {
        pollfd entry{.fd = m_fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (entry.revents & POLLOUT) == 0) {
            m_failed = (entry.revents & (POLLERR | POLLNVAL)) != 0;
            return; // no room now: this piece is dropped, a later one may fit
        }
        const ssize_t written = ::write(m_fd, text, std::min(count, kWriteAtOnce));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            m_failed = written < 0 && errno != EAGAIN;
            return;
        }
        text += written;
        count -= static_cast<std::size_t>(written);
    }
}

} // namespace kelvara
