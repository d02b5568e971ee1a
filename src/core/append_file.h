#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace kelvara {

/// A file that text is appended to. Every `append` hands its bytes to the operating system
/// before it returns (no buffer in the process), so a crash of the process loses nothing that
/// was appended; `sync` also asks the disk to keep it. An append lands whole or not at all: a
/// write cut short (a full disk) is cut back off the file before the error is raised, so a reader
/// never sees half a line and the next append does not run on from it. A symbolic link in place of
/// the file is refused, so nothing is written outside the folder it names. Failures raise
/// FileSystemError.
class AppendFile {
public:
    enum class Mode {
        append,
        truncate
    };

    /// A file that does not exist yet is made with `newFileMode`.
    explicit AppendFile(std::filesystem::path path, Mode mode = Mode::append, mode_t newFileMode = 0644);
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    const std::filesystem::path& path() const { return m_path; }
    bool isOpen() const { return m_fd >= 0; }
    /// The current size of the file in bytes.
    std::uintmax_t size() const;
    void append(std::string_view bytes);
    /// The pieces one after another, as one append: they land whole or not at all, written with
    /// as few system calls as the system allows, without joining them first.
    void append(std::span<const std::string_view> pieces);
    void sync();
    /// Closes the file; a failure still leaves it closed and then raises.
    void close();

private:
    /// Cuts the file back to `m_wholeSize` when an earlier append could not be undone.
    void restoreWholeSize();
    /// After a write that failed with `written` bytes of its text on the file: cuts them off.
    void cutBackAfterFailedWrite(std::size_t written);

    std::filesystem::path m_path;
    int m_fd = -1;
    /// The size after the last whole append, while a torn tail is still on disk.
    std::optional<off_t> m_wholeSize;
};

} // namespace kelvara
