#pragma once

namespace kelvara {

/// Whether this processor and the system run 256-bit AVX2 instructions. The searches that read
/// every byte of a log take a 32-byte path then, and their baseline path otherwise: the program
/// is built for every x86-64 processor. Asked once; cheap to call again.
bool processorRunsAvx2();

} // namespace kelvara
