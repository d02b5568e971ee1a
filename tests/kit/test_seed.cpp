#include "kit/test_seed.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvara::test {
namespace {

std::uint32_t parsedSeed(std::string_view text) {
    std::uint32_t seed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(std::string(kTestSeedVariable) + " must be a decimal 32-bit number, not '" +
                                    std::string(text) + "'");
    }
    return seed;
}

} // namespace

std::uint32_t testSeed() {
    const char* given = std::getenv(kTestSeedVariable);
    const std::uint32_t seed = given ? parsedSeed(given) : std::random_device{}();
    std::cout << "Random seed " << seed << " (replay with " << kTestSeedVariable << "=" << seed << ")" << std::endl;
    return seed;
}

} // namespace kelvara::test
