#pragma once

#include <cstdint>

namespace kelvara::test {

/// The environment variable that replays a randomized test with the seed a failed run printed.
inline constexpr const char* kTestSeedVariable = "KELVARA_TEST_SEED";

/// The seed of a randomized test: KELVARA_TEST_SEED when it is set, else a fresh random one.
/// Either way it is printed to standard output, so a failure can be replayed. A value that is not
/// a decimal 32-bit number throws std::invalid_argument.
std::uint32_t testSeed();

} // namespace kelvara::test
