#include "protocol/network/network_inventory_exception.h"

#include "platform/system_name.h"

namespace kelvara {

NetworkInventoryException::NetworkInventoryException(const std::string& message)
    : Error(ErrorKind::networkInventory, std::string(kSystemName) + " network inventory unavailable: " + message),
      m_message(message) {}

} // namespace kelvara
