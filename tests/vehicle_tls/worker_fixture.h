#pragma once

#include "kit/child_process.h"
#include "kelvara_build_paths.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::test {

using WorkerJson = nlohmann::ordered_json;

inline std::vector<std::string> workerCommand(std::vector<std::string> prefix = {}) {
    prefix.emplace_back(KELVARA_VEHICLE_TLS_WORKER);
    return prefix;
}

inline std::string base64Of(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

inline std::string connectLine(int port, const WorkerJson& pin = nullptr, double timeout = 5.0,
                               const std::string& host = "127.0.0.1", const std::string& source = "127.0.0.1") {
    WorkerJson request;
    request["host"] = host;
    request["port"] = port;
    request["source"] = source;
    request["timeout"] = timeout;
    request["certificateDer"] = pin;
    return request.dump() + "\n";
}

inline std::string dataLine(const QByteArray& bytes) {
    return WorkerJson{{"data", base64Of(bytes)}}.dump() + "\n";
}

struct WorkerOutcome {
    std::vector<std::string> lines;
    int exitCode = -1;
    bool signalled = false;
};

/// Feeds `input` to a fresh worker, closes its input and collects every line until it exits.
inline WorkerOutcome runWorkerOn(const std::string& input, std::vector<std::string> prefix = {}) {
    ChildProcess worker(workerCommand(std::move(prefix)));
    worker.write(input);
    worker.closeInput();
    WorkerOutcome outcome;
    outcome.lines = worker.readAllLines();
    outcome.exitCode = worker.waitForExit();
    outcome.signalled = worker.signalled();
    return outcome;
}

inline std::string errorLine(const std::string& text) {
    return WorkerJson{{"error", text}}.dump();
}

/// Reads the worker's next line and returns it as JSON, failing the test on anything but a ready line.
inline WorkerJson expectReady(ChildProcess& worker) {
    const auto line = worker.readLine();
    EXPECT_TRUE(line.has_value()) << "the worker ended without a line";
    if (!line) {
        return {};
    }
    WorkerJson ready = WorkerJson::parse(*line);
    EXPECT_EQ(ready.value("ready", false), true) << *line;
    return ready;
}

/// A worker started against `port` (first use) that has printed its ready line.
inline std::unique_ptr<ChildProcess> readyWorker(int port) {
    auto worker = std::make_unique<ChildProcess>(workerCommand());
    worker->write(connectLine(port));
    expectReady(*worker);
    return worker;
}

/// Waits up to five seconds for `condition`, which a server thread makes true; returns it.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

/// Expects the worker to print exactly `lines` more and then exit with `exitCode`.
inline void expectEnding(ChildProcess& worker, const std::vector<std::string>& lines, int exitCode) {
    EXPECT_EQ(worker.readAllLines(), lines);
    EXPECT_EQ(worker.waitForExit(), exitCode);
}

/// Collects decoded data lines until `size` bytes arrived.
inline QByteArray readEchoed(ChildProcess& worker, qsizetype size) {
    QByteArray bytes;
    while (bytes.size() < size) {
        const auto line = worker.readLine();
        if (!line) {
            ADD_FAILURE() << "the worker ended after " << bytes.size() << " echoed bytes";
            break;
        }
        const WorkerJson message = WorkerJson::parse(*line);
        if (!message.contains("data")) {
            ADD_FAILURE() << "unexpected line " << *line;
            break;
        }
        bytes += QByteArray::fromBase64(QByteArray::fromStdString(message["data"].get<std::string>()));
    }
    return bytes;
}

} // namespace kelvara::test
