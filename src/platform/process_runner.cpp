#include "platform/process_runner.h"

#include <QProcess>
#include <QStringList>

#include <qcoro/qcoroprocess.h>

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

QCoro::Task<ProcessResult> runProcess(std::string program, std::vector<std::string> arguments,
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
    process.start(QIODevice::ReadOnly);
    const bool started = co_await qCoro(process).waitForStarted(limit);
    if (!started) {
        throw ProcessError("The program " + name + " could not be started: " + process.errorString().toStdString());
    }
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    if (!finished) {
        process.kill();
        process.waitForFinished(kReapMilliseconds);
        throw TimeoutError(limit, "The program " + name + " did not finish");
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
