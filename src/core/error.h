#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace kelvara {

/// Base of every failure the system raises. `what()` is the failure's text form; customer
/// messages are chosen by words in it, so each kind keeps its marker.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

/// Malformed input: peer bytes, files, user input. "FormatException: <message>".
class FormatError : public Error {
public:
    explicit FormatError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// An operation called in a state that does not allow it. "Bad state: <message>".
class StateError : public Error {
public:
    explicit StateError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// A wait that ran out. "TimeoutException after <h:mm:ss.ffffff>: <message>".
class TimeoutError : public Error {
public:
    TimeoutError(std::chrono::microseconds duration, const std::string& message);
    std::chrono::microseconds duration() const { return m_duration; }
    const std::string& message() const { return m_message; }

private:
    std::chrono::microseconds m_duration;
    std::string m_message;
};

/// A socket that failed or was refused. "SocketException: <message>".
class SocketError : public Error {
public:
    explicit SocketError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// A TLS handshake that failed. "HandshakeException: <message>".
class TlsHandshakeError : public Error {
public:
    explicit TlsHandshakeError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// A file-system call that failed. "FileSystemException: <message>, path = '<path>'".
class FileSystemError : public Error {
public:
    FileSystemError(const std::string& message, const std::string& path);
    const std::string& message() const { return m_message; }
    const std::string& path() const { return m_path; }

private:
    std::string m_message;
    std::string m_path;
};

/// An HTTP request that failed below the protocol level. "ClientException: <message>".
class HttpClientError : public Error {
public:
    explicit HttpClientError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// An argument the caller should not have passed (user input checked before use).
/// "Invalid argument(s): <message>".
class ArgumentError : public Error {
public:
    explicit ArgumentError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// "h:mm:ss.ffffff", the duration form of time-out texts.
std::string formatDuration(std::chrono::microseconds duration);

/// The text form of any caught failure: `what()` for standard exceptions, a fixed text otherwise.
std::string errorText(const std::exception_ptr& error);

} // namespace kelvara
