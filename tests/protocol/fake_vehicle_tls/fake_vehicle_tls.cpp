// A scripted stand-in for the TLS worker: it speaks the worker's line protocol on its standard
// streams without any network. The mode and the lines it prints come from the environment.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            std::_Exit(4);
        }
        done += static_cast<std::size_t>(written);
    }
}

/// Appends every line read from standard input to the record file, so tests can see exactly
/// what the application sent.
class Recorder {
public:
    Recorder() : m_path(environment("KELVARA_FAKE_WORKER_RECORD")) {}

    bool readLine(std::string& line) {
        if (!std::getline(std::cin, line)) {
            return false;
        }
        if (!m_path.empty()) {
            std::ofstream out(m_path, std::ios::app);
            out << line << '\n';
        }
        return true;
    }

    void drain() {
        std::string line;
        while (readLine(line)) {}
    }

private:
    std::string m_path;
};

void echoDataLines(Recorder& input) {
    std::string line;
    while (input.readLine(line)) {
        const auto message = nlohmann::ordered_json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("data")) {
            writeAll(STDOUT_FILENO, nlohmann::ordered_json{{"data", message["data"]}}.dump() + "\n");
        }
    }
}

} // namespace

int main() {
    const std::string mode = environment("KELVARA_FAKE_WORKER_MODE", "ready");
    const std::string ready = environment("KELVARA_FAKE_WORKER_READY", R"({"ready":true})");
    const std::string afterReady = environment("KELVARA_FAKE_WORKER_AFTER_READY");

    // More than a pipe holds: a caller that pipes standard error without reading it blocks us.
    writeAll(STDERR_FILENO, std::string(256 * 1024, 'e'));

    Recorder input;
    std::string request;
    if (mode == "exit") {
        // Without reading the request, after printing what it was told to.
        writeAll(STDOUT_FILENO, environment("KELVARA_FAKE_WORKER_BEFORE_EXIT"));
        return 3;
    }
    if (!input.readLine(request)) {
        return 5;
    }
    if (mode == "error") {
        const auto error = environment("KELVARA_FAKE_WORKER_ERROR", "TimeoutError: timed out");
        writeAll(STDOUT_FILENO, nlohmann::ordered_json{{"error", error}}.dump() + "\n");
        return 1;
    }
    if (mode == "nonjson") {
        writeAll(STDOUT_FILENO, "this is not JSON\n");
    } else if (mode == "longline") {
        // One long line, by default 2,097,153 characters that never end; then the worker stops, so
        // its reader has seen the whole line by the time it sees the stop.
        const auto length = std::stoul(environment("KELVARA_FAKE_WORKER_LINE_LENGTH", "2097153"));
        writeAll(STDOUT_FILENO, std::string(length, 'x') + environment("KELVARA_FAKE_WORKER_LINE_END"));
        return 0;
    } else if (mode == "closed") {
        writeAll(STDOUT_FILENO, ready + "\n" + afterReady);
        writeAll(STDOUT_FILENO, "{\"closed\":true}\n");
        return 0;
    } else if (mode == "ready" || mode == "echo") {
        // One write, so that the ready line and what follows it arrive together.
        writeAll(STDOUT_FILENO, ready + "\n" + afterReady);
        if (mode == "echo") {
            echoDataLines(input);
            return 0;
        }
    } else if (mode != "silence") {
        std::cerr << "unknown mode " << mode << '\n';
        return 2;
    }
    input.drain();
    return 0;
}
