#include "kit/interrupted_write.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kelvara::test {

std::filesystem::path plantInterruptedWrite(const std::filesystem::path& file, const std::string& content,
                                            pid_t writer) {
    const auto path = file.parent_path() /
                      ("." + file.filename().string() + ".tmp-" + std::to_string(writer) + "-4711");
    std::ofstream(path, std::ios::binary) << content;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("cannot plant " + path.string());
    }
    return path;
}

pid_t endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child < 0 || ::waitpid(child, nullptr, 0) != child) {
        throw std::runtime_error("cannot start a child process");
    }
    return child;
}

} // namespace kelvara::test
