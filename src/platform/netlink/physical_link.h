#pragma once

#include "platform/netlink/route_netlink.h"

namespace kelvara {

/// True for a link of a real network device: no software kind in rtnetlink (veth, bridge, tun,
/// ...), a device on a bus behind it in sysfs, and no wireless interface.
bool isPhysicalWiredLink(const NetlinkLink& link);

} // namespace kelvara
