#include "core/processor.h"

namespace kelvara {

bool processorRunsAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's check also asks the system whether it saves the 256-bit registers.
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs;
#else
    return false;
#endif
}

} // namespace kelvara
