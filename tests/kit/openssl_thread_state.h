#pragma once

namespace kelvara::test {

/// Keeps OpenSSL from cleaning up at exit. Its exit handler drops the key that frees each thread's
/// state when the thread ends, so a toolkit thread that ends after it (the network thread of the
/// shared HTTP client) would leave its random generators behind, and the leak checker would report
/// them depending on timing. Called first in every test executable's main.
void keepOpenSslUntilThreadsEnd();

} // namespace kelvara::test
