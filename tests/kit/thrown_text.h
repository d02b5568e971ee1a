#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kelvara::test {

/// The text form of what `action` throws; "<no error>" when it returns, so that an assertion
/// on the text fails visibly.
inline std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace kelvara::test
