#pragma once

#include <ostream>
#include <streambuf>

namespace kelvara {

/// An output stream onto a descriptor that whoever started this process holds (its standard
/// output or error). A write goes out only as far as it can at once and the rest is dropped, and
/// after a failed write nothing more is tried, so a reader that went away or stopped reading, or a
/// stopped terminal, never holds the process up; the stream itself never fails.
class CallerStream final : public std::ostream {
public:
    explicit CallerStream(int fd);
    CallerStream(const CallerStream&) = delete;
    CallerStream& operator=(const CallerStream&) = delete;

private:
    class Buffer final : public std::streambuf {
    public:
        explicit Buffer(int fd) : m_fd(fd) {}

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;

    private:
        void writeWithoutWaiting(const char* text, std::size_t count);

        int m_fd;
        bool m_failed{false};
    };

    Buffer m_buffer;
};

} // namespace kelvara
