#pragma once

namespace kelvara {

/// The running system's name in texts shown to the user where the design names its own
/// operating system ("<system> network inventory unavailable: ...").
inline constexpr char kSystemName[] = "Linux";

} // namespace kelvara
