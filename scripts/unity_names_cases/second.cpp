// The other member of the planted unity batch; see first.cpp.
#include <ostream>
#include <string>
#include <vector>

#define DECLARE_THING(name) int name##Thing = 0;

namespace unity_cases {
namespace {

constexpr int kShared = 2;                                     // finding
const std::map<std::string, int> kTable = {{"c", 3}};          // finding
using Alias = long;                                            // finding
struct Helper {                                                // finding
    int member(long at) const { return static_cast<int>(at); } // a class's member: not file-local
};
enum class Kind // finding
{
    third
};

int member(int value) { // finding
    return value;
}

template <typename T>
T twice(T value, T more) { // finding
    return value + more;
}

const auto kLambda = [](int value) { return value + 1; };
DECLARE_THING(other)

// The test framework's printer of a type: one overload set by design.
void PrintTo(const Kind&, std::ostream*) {}

} // namespace

namespace {
static int staticHelper(long value) { // finding
    return static_cast<int>(value);
}
} // namespace

constexpr int kNamedConstant = 4; // finding
int exported(long value) {        // another overload of a name with external linkage: the linker's concern
    return static_cast<int>(value);
}
int onlyHere(int value) { // external linkage, though first.cpp has a file-local one of that name
    return kLambda(value);
}

} // namespace unity_cases
