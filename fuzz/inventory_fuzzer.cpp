// The adapter inventory's inputs: the inventory document and the kernel's routing table text.

#include "core/error.h"
#include "fuzz_support.h"
#include "platform/adapter_facts.h"
#include "protocol/network/network_inventory.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    const std::string_view text = fuzz::text(data, size);
    try {
        for (const auto& adapter : NetworkInventory::parseWindowsInventory(text)) {
            for (const auto& address : adapter.addresses) {
                (void)address.size();
            }
        }
    } catch (const Error&) {}
    std::istringstream routes{std::string(text)};
    (void)parseRouteGateways(routes);
    return 0;
}
