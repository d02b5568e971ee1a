/*
 * Returns the build-time paths of the scripted worker program and of the real worker program.
 */
#include "protocol/fake_vehicle_tls.h"
#include "kelvara_build_paths.h"

namespace kelvara::test {

std::filesystem::path fakeWorkerPath() {
    return KELVARA_FAKE_WORKER_PATH;
}

std::filesystem::path builtWorkerPath() {
    return KELVARA_VEHICLE_TLS_WORKER;
}

} // namespace kelvara::test
