#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kelvara::test {

/// Plants what a `writeFileAtomically` of `file` leaves when its process is killed mid-write: a
/// temporary of its naming, by process `writer`, holding `content`. Returns its path.
std::filesystem::path plantInterruptedWrite(const std::filesystem::path& file, const std::string& content,
                                            pid_t writer);

/// The id of a process that has ended (a child that exited at once and was reaped).
pid_t endedProcessId();

} // namespace kelvara::test
