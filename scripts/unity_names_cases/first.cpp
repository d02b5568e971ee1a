// One member of the planted unity batch of scripts/unity_names.py --self-test, with second.cpp: the
// check must find exactly the lines that end in "// finding" (in either file) and nothing else.
// Never compiled into the program.
#include <map>
#include <ostream>
#include <string>

namespace unity_cases {
namespace {

constexpr int kShared = 1;
const std::map<std::string, int> kTable = {{"a", 1}, {"b", 2}};
using Alias = int;
struct Helper {
    int value = 0;
    int member(int at) const { return value + at; }
};
enum class Kind {
    first,
    second
};

int member(const std::string& text) {
    return static_cast<int>(text.size());
}

template <typename T>
T twice(T value) {
    return value + value;
}

bool onlyHere(int value) {
    return value > kShared;
}

// The test framework's printer of a type: one overload set by design.
void PrintTo(const Helper&, std::ostream*) {}

} // namespace

static int staticHelper(int value) {
    return value;
}

constexpr int kNamedConstant = 3;
int exported(int value);
int exported(int value) {
    return member(std::to_string(value)) + staticHelper(value) + kNamedConstant + twice(value) + onlyHere(value);
}

} // namespace unity_cases
