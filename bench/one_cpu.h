#pragma once

// Benches that measure round trips between threads or processes run them all on one CPU. A
// round trip is serial anyway, and on a virtual machine waking a thread that sleeps on another,
// idle CPU costs the hypervisor's wake-up (about 50 us a hop seen here), which would drown what
// the program itself does.
#include <sched.h>

#include <cstddef>
#include <stdexcept>

namespace kelvara::bench {

/// Keeps this process, and the threads and processes it starts later, on the CPU it runs on
/// now; returns that CPU.
inline int stayOnThisCpu() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0) {
        throw std::runtime_error("could not tell which CPU the bench runs on");
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
        throw std::runtime_error("could not keep the bench on one CPU");
    }
    return cpu;
}

} // namespace kelvara::bench
