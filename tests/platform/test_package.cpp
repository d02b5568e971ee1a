#include "platform/test_package.h"

#include "core/atomic_file.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "platform/process_runner.h"

#include <cstdint>
#include <stdexcept>

namespace kelvara::test {
namespace {

/// The same bytes every time, which compression hardly shrinks, so a package outgrows small caps.
std::string incompressibleBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace

QByteArray buildTestPackage(const TestPackageFields& fields) {
    using namespace std::chrono_literals;
    TempDir folder;
    const auto root = folder / "root";
    std::filesystem::create_directories(root / "DEBIAN");
    std::filesystem::create_directories(root / "opt" / "kelvara-desktop");
    writeFileAtomically(root / "DEBIAN" / "control",
                        "Package: " + fields.package + "\nVersion: " + fields.version +
                            "\nArchitecture: " + fields.architecture +
                            "\nMaintainer: Test <test@example.invalid>\nDescription: test package\n");
    writeFileAtomically(root / "opt" / "kelvara-desktop" / "payload.bin", incompressibleBytes(4096));
    const auto package = folder / "test.deb";
    const auto built = runSync(
        runProcess("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", root.string(), package.string()}, 30s), 35s);
    if (built.exitCode != 0) {
        throw std::runtime_error("dpkg-deb could not build the test package: " + built.standardError);
    }
    return QByteArray::fromStdString(readFile(package));
}

} // namespace kelvara::test
