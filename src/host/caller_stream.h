#pragma once

#include <ostream>
#include <streambuf>

namespace kelvara {

/// An output stream onto a descriptor that whoever started this process holds (its standard
/// output or error). A write goes out only as far as it can at once and the rest is dropped, and
/// after a failed write nothing more is tried, so a reader that went away or stopped reading, or a
/// stopped terminal, never holds the process up; the stream itself never fails. A pipe or terminal
/// is written through a non-blocking open of its own (the caller's open file stays as it is), a
/// socket with sends that do not wait.
class CallerStream final : public std::ostream {
public:
    explicit CallerStream(int fd);
    CallerStream(const CallerStream&) = delete;
    CallerStream& operator=(const CallerStream&) = delete;

private:
    class Buffer final : public std::streambuf {
    public:
        explicit Buffer(int fd);
        ~Buffer() override;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;

    private:
        void writeWithoutWaiting(const char* text, std::size_t count);
        /// Where no open without waiting was had: as much as `poll` says fits.
        ssize_t writeWhatFits(const char* text, std::size_t count);

        int m_fd;
        int m_ownFd{-1}; ///< the non-blocking open of the caller's pipe or terminal
        bool m_socket{false};
        bool m_failed{false};
    };

    Buffer m_buffer;
};

} // namespace kelvara
