#pragma once

// What several fuzz targets share: the Qt application that the event-loop code needs, and the
// conversion of the fuzzer's bytes.

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvara::fuzz {

/// The process's one QCoreApplication, made on first use.
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "kelvara_fuzzer";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
}

/// A property of the code under test that must hold: a finding when it does not.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

} // namespace kelvara::fuzz
