#pragma once

#include "demo/child_process.h"

namespace kelvara::test {

using kelvara::ChildProcess;

} // namespace kelvara::test
