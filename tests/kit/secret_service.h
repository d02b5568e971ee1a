#pragma once

#include <string>

namespace kelvara::test {

/// Whether a secret service (org.freedesktop.secrets) is registered on the session bus at
/// `busAddress`, or on this process's session bus when it is empty. False also when dbus-send is
/// missing or does not answer within its own deadline.
bool secretServiceRegistered(const std::string& busAddress = {});

} // namespace kelvara::test
