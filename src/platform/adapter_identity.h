#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// The address burnt into the adapter, as the kernel reports it through ethtool; none when the
/// interface has none (most software interfaces), does not exist, or the query fails.
std::optional<QByteArray> readPermanentHardwareAddress(const std::string& interfaceName);

/// The adapter's interface identifier: a braced, upper-case name-based GUID
/// ("{8C1F...-5...}"). Both the adapter inventory and the network-preparation mode make it here,
/// so the same adapter has the same identifier on both sides.
///
/// A permanent address identifies a physical adapter across renames and restarts, so it alone
/// makes the identifier. Without one the current address is used together with the interface
/// name, because software interfaces (VLANs, bridges, bonds) borrow their parent's address and
/// would otherwise share its identifier. An adapter with neither address (all zero counts as
/// none) has no identifier.
std::optional<std::string> adapterHardwareId(QByteArrayView permanentAddress, QByteArrayView currentAddress,
                                             std::string_view interfaceName);

/// The identifier that an address alone gives, as a permanent address would: the identifier of a
/// link that keeps a fixed address while its name changes from run to run (the simulated vehicle
/// link). The inventory lists such a link under it, and the network-preparation mode finds it
/// by it when no link has the identifier in the usual way. None for an unset address.
std::optional<std::string> addressHardwareId(QByteArrayView address);

/// True for a braced GUID in either case ("{01234567-89ab-CDEF-0123-456789ABCDEF}"), the form
/// of adapter identifiers; anything else (no braces, a missing or extra digit, blanks) is false.
bool isBracedGuid(std::string_view text);

/// True when `address` is empty or all zero bytes, the kernel's way of saying "no address".
bool isUnsetHardwareAddress(QByteArrayView address);

} // namespace kelvara
