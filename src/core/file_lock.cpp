#include "core/file_lock.h"

#include "core/async.h"
#include "core/error.h"
#include "core/posix_file.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvara {

/// Makes a FileLock of a descriptor that the waiting thread locked.
struct FileLockAccess {
    static FileLock make(const std::filesystem::path& path, int fd) { return FileLock(path, fd); }
};

namespace {

int openLockFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        detail::throwFileError("Cannot open lock file", path, errno);
    }
    return fd;
}

/// `flock(operation)` retried when a signal interrupts it: 0, or the errno of its failure.
int lockFile(int fd, int operation) {
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

/// One caller's place in the line for a lock file.
struct Turn {
    enum class State {
        waiting,
        handed,    ///< `fd` holds the lock, the caller's to take
        failed,    ///< the lock file could not be locked: `failure`
        abandoned, ///< the caller stopped waiting
    };
    State state = State::waiting;
    int fd = -1;
    std::exception_ptr failure;
    /// Finished as the state leaves `waiting`, for the callers that await it.
    QPromise<void> settled;
};

/// The callers of this process waiting for each lock file, in the order they asked. A path has an
/// entry while its waiting thread runs.
struct LockLines {
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::string, std::deque<std::shared_ptr<Turn>>> lines;
};

LockLines*& lockLinesPointer() {
    // Never destroyed: a waiting thread may still block in flock while the process exits.
    static LockLines* lines = new LockLines;
    return lines;
}

/// A forked child has none of its parent's waiting threads (and perhaps a mutex locked by one of
/// them): it starts with lines of its own.
void startFreshLinesInChild() {
    lockLinesPointer() = new LockLines;
}

LockLines& lockLines() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, startFreshLinesInChild) == 0; }();
    (void)registered;
    return *lockLinesPointer();
}

/// Under the lines' mutex.
void settle(LockLines& lines, Turn& turn, Turn::State state) {
    turn.state = state;
    turn.settled.finish();
    lines.settled.notify_all();
}

void dropAbandoned(std::deque<std::shared_ptr<Turn>>& line) {
    while (!line.empty() && line.front()->state != Turn::State::waiting) {
        line.pop_front();
    }
}

/// The waiting thread of `path`: takes the lock in the kernel's blocking wait and hands it to the
/// first caller still waiting, as long as any waits.
void handOutTurns(const std::filesystem::path& path) {
    const std::string key = path.string();
    while (true) {
        int fd = -1;
        std::exception_ptr failure;
        try {
            fd = openLockFile(path);
            if (const int error = lockFile(fd, LOCK_EX); error != 0) {
                detail::throwFileError("Cannot lock file", path, error);
            }
        } catch (...) {
            failure = std::current_exception();
            if (fd >= 0) {
                ::close(std::exchange(fd, -1));
            }
        }
        LockLines& lines = lockLines();
        const std::lock_guard guard(lines.mutex);
        auto& line = lines.lines[key];
        dropAbandoned(line);
        if (!line.empty()) {
            const auto turn = line.front();
            line.pop_front();
            turn->fd = std::exchange(fd, -1);
            turn->failure = failure;
            settle(lines, *turn, failure ? Turn::State::failed : Turn::State::handed);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        dropAbandoned(line);
        if (line.empty()) {
            lines.lines.erase(key);
            return;
        }
    }
}

std::shared_ptr<Turn> takeTurn(const std::filesystem::path& path) {
    auto turn = std::make_shared<Turn>();
    turn->settled.start();
    LockLines& lines = lockLines();
    const std::lock_guard guard(lines.mutex);
    const auto [line, first] = lines.lines.try_emplace(path.string());
    line->second.push_back(turn);
    if (first) {
        try {
            std::thread(handOutTurns, path).detach();
        } catch (const std::system_error& error) {
            lines.lines.erase(line);
            throw FileSystemError(std::string("Cannot wait for the lock (") + error.what() + ")", path.string());
        }
    }
    return turn;
}

/// The lock `turn` was handed, its failure, or, when it was not handed yet, the error of a caller
/// whose wait ended: the turn is given up then, so the lock goes to the next caller.
FileLock claim(const std::shared_ptr<Turn>& turn, const std::filesystem::path& path, std::chrono::milliseconds limit) {
    LockLines& lines = lockLines();
    const std::lock_guard guard(lines.mutex);
    if (turn->state == Turn::State::handed) {
        return FileLockAccess::make(path, std::exchange(turn->fd, -1));
    }
    if (turn->state == Turn::State::failed) {
        std::rethrow_exception(turn->failure);
    }
    settle(lines, *turn, Turn::State::abandoned);
    throw FileSystemError("The file is locked by another instance (waited " + std::to_string(limit.count()) + " ms)",
                          path.string());
}

[[nodiscard]] QCoro::Task<> awaitSettled(QFuture<void> settled) {
    co_await settled;
}

} // namespace

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
    const int fd = openLockFile(path);
    const int error = lockFile(fd, LOCK_EX | LOCK_NB);
    if (error != 0) {
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        detail::throwFileError("Cannot lock file", path, error);
    }
    return FileLock(path, fd);
}

FileLock FileLock::acquireWithin(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto turn = takeTurn(path);
    {
        LockLines& lines = lockLines();
        std::unique_lock guard(lines.mutex);
        lines.settled.wait_for(guard, limit, [&turn] { return turn->state != Turn::State::waiting; });
    }
    return claim(turn, path, limit);
}

QCoro::Task<FileLock> FileLock::acquireInTurn(std::filesystem::path path, std::chrono::milliseconds limit,
                                              Clock& clock) {
    const auto turn = takeTurn(path);
    auto settledTask = awaitSettled(turn->settled.future());
    auto waiting = withTimeout(std::move(settledTask), limit, "Waiting for the lock " + path.string(), clock);
    auto ending = settled(std::move(waiting));
    // A turn handed out just as the limit passed is still taken: claim decides under the mutex.
    [[maybe_unused]] const Settled<void> ended = co_await std::move(ending);
    co_return claim(turn, path, limit);
}

FileLock::FileLock(FileLock&& other) noexcept : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kelvara
