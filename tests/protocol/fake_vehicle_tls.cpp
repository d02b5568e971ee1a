#include "protocol/fake_vehicle_tls.h"

namespace kelvara::test {

std::filesystem::path fakeWorkerPath() {
    return KELVARA_FAKE_WORKER_PATH;
}

std::filesystem::path builtWorkerPath() {
    return KELVARA_WORKER_PATH;
}

} // namespace kelvara::test
