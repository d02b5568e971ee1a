#include "kit/secret_service.h"

#include "kit/child_process.h"

#include <QStandardPaths>

#include <exception>
#include <vector>

namespace kelvara::test {

bool secretServiceRegistered(const std::string& busAddress) {
    const std::string dbusSend = QStandardPaths::findExecutable("dbus-send").toStdString();
    if (dbusSend.empty()) {
        return false;
    }
    try {
        ChildProcess query({dbusSend, busAddress.empty() ? "--session" : "--bus=" + busAddress, "--print-reply",
                            "--reply-timeout=2000", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        for (const auto& line : query.readAllLines(std::chrono::seconds(5))) {
            if (line.find("boolean true") != std::string::npos) {
                return true;
            }
        }
    } catch (const std::exception&) {
        // No answer in time counts as not registered.
    }
    return false;
}

} // namespace kelvara::test
