#include "core/async.h"

#include <iostream>

namespace kelvara {
namespace {

UnhandledErrorSink& unhandledErrorSink() {
    static UnhandledErrorSink sink;
    return sink;
}

} // namespace

void setUnhandledErrorSink(UnhandledErrorSink sink) {
    unhandledErrorSink() = std::move(sink);
}

void reportUnhandledError(std::exception_ptr error) {
    if (const auto& sink = unhandledErrorSink()) {
        sink(error);
        return;
    }
    std::cerr << "[F] Unhandled application error: " << errorText(error) << std::endl;
}

} // namespace kelvara
