// The preference store against QSettings on settings files of 10, 1,000 and 100,000 keys, in one
// run: a change of one key (read, rewrite, sync) and a read of one key, each timed as a mean over
// repeated calls and printed with the store's time as a ratio to QSettings'. Both write the same
// file content through a fresh object each call, as the program asks for each preference.

#include "core/preference_store.h"

#include <QSettings>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string settingsOf(int keys) {
    std::string content = "[General]\n";
    for (int n = 0; n < keys; ++n) {
        content += "desktop_key_" + std::to_string(n) + "=\"value of key " + std::to_string(n) + "\"\n";
    }
    return content;
}

/// The mean time of `calls` calls of `work`, in microseconds.
double meanMicroseconds(int calls, const std::function<void(int)>& work) {
    const auto start = Clock::now();
    for (int n = 0; n < calls; ++n) {
        work(n);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

} // namespace

int main() {
    char pattern[] = "/tmp/kelvara-bench-preferences-XXXXXX";
    if (!::mkdtemp(pattern)) {
        return 1;
    }
    const std::filesystem::path folder = pattern;
    std::printf("%8s | %14s %14s %7s | %14s %14s %7s\n", "keys", "store change", "QSettings", "ratio", "store read",
                "QSettings", "ratio");
    for (const int keys : {10, 1'000, 100'000}) {
        const int calls = keys >= 100'000 ? 10 : 200;
        const std::string content = settingsOf(keys);
        const auto byStore = folder / ("store-" + std::to_string(keys) + ".conf");
        const auto byQt = folder / ("qt-" + std::to_string(keys) + ".conf");
        std::ofstream(byStore, std::ios::binary) << content;
        std::ofstream(byQt, std::ios::binary) << content;
        const std::string key = "desktop_key_" + std::to_string(keys / 2);
        const QString qtFile = QString::fromStdString(byQt.string());
        const QString qtKey = QString::fromStdString(key);

        const double storeChange = meanMicroseconds(
            calls, [&](int n) { kelvara::PreferenceStore(byStore).setText(key, "changed " + std::to_string(n)); });
        const double qtChange = meanMicroseconds(calls, [&](int n) {
            QSettings settings(qtFile, QSettings::IniFormat);
            settings.setValue(qtKey, QString::fromStdString("changed " + std::to_string(n)));
            settings.sync();
        });
        std::size_t seen = 0;
        const double storeRead = meanMicroseconds(
            calls, [&](int) { seen += kelvara::PreferenceStore(byStore).text(key)->size(); });
        const double qtRead = meanMicroseconds(calls, [&](int) {
            seen += static_cast<std::size_t>(QSettings(qtFile, QSettings::IniFormat).value(qtKey).toString().size());
        });
        std::printf("%8d | %12.1f us %12.1f us %7.2f | %12.1f us %12.1f us %7.2f\n", keys, storeChange, qtChange,
                    storeChange / qtChange, storeRead, qtRead, storeRead / qtRead);
        if (seen == 0) {
            return 2;
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
