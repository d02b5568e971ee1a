#include "platform/netlink/physical_link.h"

#include "platform/adapter_facts.h"

namespace kelvara {

bool isPhysicalWiredLink(const NetlinkLink& link) {
    if (!link.kind.empty()) {
        return false;
    }
    const auto facts = readInterfaceFacts("/", link.name, {});
    return facts && facts->origin == AdapterOrigin::physical && !facts->wireless;
}

} // namespace kelvara
