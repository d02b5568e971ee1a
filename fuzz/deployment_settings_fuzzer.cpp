// Deployment settings files (deployment.json) and the settings read from them.

#include "core/deployment_settings.h"
#include "core/error.h"
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

// Each input goes to one temporary file per process, named with the pid, so that parallel fuzzer
// processes never write into each other's file while it is being loaded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    // Read as a file, as the program reads it.
    static const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                              ("kelvara_fuzz_deployment_" + std::to_string(::getpid()) + ".json");
    {
        // Truncating drops the tail a longer earlier input left behind, so the load sees only this
        // input's bytes.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const DeploymentSettings settings = DeploymentSettings::loadFile(file);
    for (const char* key : {"cloudConfiguration", "voucherApiBaseUrl", "mercedesCompanyOrigin", "updateFeedUrl",
                            "reportServiceBaseUrl"}) {
        // A thrown Error is an expected refusal of the value under this key; anything else still
        // reaches the fuzzer as a failure.
        try {
            (void)settings.requireText(key);
        } catch (const Error&) {}
        try {
            (void)settings.requireObject(key);
        } catch (const Error&) {}
        (void)settings.find(key);
    }
    // The error_code overload keeps a failed removal from throwing and ending the run.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return 0;
}
