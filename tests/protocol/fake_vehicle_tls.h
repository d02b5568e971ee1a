#pragma once

#include <filesystem>

namespace kelvara::test {

/// The scripted worker stand-in, built with the tests. It reads these variables:
/// KELVARA_FAKE_WORKER_MODE: ready (the default), echo, closed, error, silence, nonjson,
///   longline or exit;
/// KELVARA_FAKE_WORKER_READY: the ready line it prints (ready, echo, closed);
/// KELVARA_FAKE_WORKER_AFTER_READY: text it prints in the same write right after the ready line;
/// KELVARA_FAKE_WORKER_ERROR: the text of its error line (error);
/// KELVARA_FAKE_WORKER_LINE_LENGTH and _LINE_END: the length of its long line (2,097,153 unless
///   set) and what ends it (nothing unless set), after which it stops (longline);
/// KELVARA_FAKE_WORKER_BEFORE_EXIT: what it prints before it exits with code 3 (exit);
/// KELVARA_FAKE_WORKER_RECORD: a file to which it appends every line it reads.
std::filesystem::path fakeWorkerPath();

/// Where the build puts the real worker program (it may not have been built).
std::filesystem::path builtWorkerPath();

} // namespace kelvara::test
