#include "kit/openssl_thread_state.h"

#include <openssl/crypto.h>

namespace kelvara::test {

void keepOpenSslUntilThreadsEnd() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace kelvara::test
