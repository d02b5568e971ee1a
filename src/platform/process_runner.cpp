#include "platform/process_runner.h"

#include "core/async.h"

#include <QProcess>
#include <QStringList>

#include <filesystem>

namespace kelvara {
namespace {

// After a kill the process ends at once; this only bounds the reaping.
constexpr int kReapMilliseconds = 2000;

void appendCapped(std::string& buffer, const QByteArray& chunk) {
    const auto room = static_cast<qsizetype>(kProcessOutputLimit) - static_cast<qsizetype>(buffer.size());
    if (room > 0) {
        buffer.append(chunk.constData(), static_cast<std::size_t>(std::min(room, chunk.size())));
    }
}

QStringList toStringList(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list.append(QString::fromStdString(argument));
    }
    return list;
}

} // namespace

ProcessError::ProcessError(const std::string& message) : Error("ProcessException: " + message), m_message(message) {}

[[nodiscard]] QCoro::Task<ProcessResult> runProcess(std::string program, std::vector<std::string> arguments,
                                                    std::chrono::milliseconds limit) {
    const std::string name = std::filesystem::path(program).filename().string();
    if (!std::filesystem::path(program).is_absolute()) {
        throw ProcessError("The program " + name + " is not given by its full path");
    }
    ProcessResult result;
    QProcess process;
    process.setProgram(QString::fromStdString(program));
    process.setArguments(toStringList(arguments));
    // Reading as the output arrives keeps a talkative program from filling memory.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { appendCapped(result.standardOutput, process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { appendCapped(result.standardError, process.readAllStandardError()); });
    Deferred<> ended;
    QObject::connect(&process, &QProcess::finished, &process, [ended]() mutable { ended.resolve(); });
    QObject::connect(
        &process, &QProcess::errorOccurred, &process, [&process, ended, name](QProcess::ProcessError error) mutable {
            if (error == QProcess::FailedToStart) {
                ended.reject(std::make_exception_ptr(ProcessError(
                    "The program " + name + " could not be started: " + process.errorString().toStdString())));
            }
        });
    process.start(QIODevice::ReadOnly);
    try {
        auto withTimeoutTask = withTimeout(awaitDeferred(ended), limit, "The program " + name + " did not finish");
        co_await std::move(withTimeoutTask);
    } catch (const TimeoutError&) {
        process.kill();
        process.waitForFinished(kReapMilliseconds);
        throw;
    }
    appendCapped(result.standardOutput, process.readAllStandardOutput());
    appendCapped(result.standardError, process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit) {
        throw ProcessError("The program " + name + " ended abnormally");
    }
    result.exitCode = process.exitCode();
    co_return result;
}

} // namespace kelvara
