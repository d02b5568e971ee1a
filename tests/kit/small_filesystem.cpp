#include "kit/small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelvara::test {
namespace {

constexpr const char* kFiller = ".filler";

std::string failure(const std::string& step) {
    return step + " failed: " + std::strerror(errno);
}

} // namespace

SmallFilesystem::SmallFilesystem(std::size_t kibibytes) {
    if (::geteuid() != 0) {
        m_error = "mounting a tmpfs in a private mount namespace needs root";
        return;
    }
    // Leaving the namespace again resets the working folder, so it is kept to return to.
    m_previousFolder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_previousNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (m_previousFolder < 0 || m_previousNamespace < 0) {
        m_error = failure("opening the current mount namespace");
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        m_error = failure("unshare(CLONE_NEWNS)");
        return;
    }
    const std::string options = "size=" + std::to_string(kibibytes) + "k,mode=0700";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_error = failure("making / private");
    } else if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_error = failure("mounting a tmpfs");
    }
}

SmallFilesystem::~SmallFilesystem() {
    if (m_previousNamespace >= 0) {
        // The private namespace, and the tmpfs in it, go when its last thread leaves.
        if (::setns(m_previousNamespace, CLONE_NEWNS) == 0 && m_previousFolder >= 0) {
            [[maybe_unused]] const int back = ::fchdir(m_previousFolder);
        }
        ::close(m_previousNamespace);
    }
    if (m_previousFolder >= 0) {
        ::close(m_previousFolder);
    }
}

void SmallFilesystem::fill() {
    const auto filler = path() / kFiller;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(failure("creating the filler"));
    }
    const std::vector<char> block(4096, 'x');
    // Large blocks first, then single bytes, so no free page is left (the slack at the end of
    // another file's last page still takes appends).
    for (std::size_t size : {block.size(), std::size_t{1}}) {
        while (::write(fd, block.data(), size) > 0) {}
    }
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) {
        errno = error;
        throw std::runtime_error(failure("filling the tmpfs"));
    }
}

void SmallFilesystem::release() {
    std::filesystem::remove(path() / kFiller);
}

} // namespace kelvara::test
