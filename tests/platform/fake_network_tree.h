#pragma once

#include "kit/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// Where a fake interface's device sits in the fake sysfs.
enum class FakePlacement {
    bus,      ///< below sys/devices/<devicePath>, with a `device` link (a card, a USB adapter)
    software, ///< below sys/devices/virtual/net
    unplaced, ///< a plain folder in sys/class/net: neither can be told
};

struct FakeAdapter {
    std::string name{};
    int index{0};
    int type{1};           ///< ARPHRD number
    std::string address{}; ///< "aa:bb:cc:dd:ee:ff"; "" for none
    std::string operState{"up"};
    std::optional<std::string> carrier{"1"}; ///< none: no carrier file
    FakePlacement placement{FakePlacement::bus};
    std::string devicePath{"pci0000:00/0000:00:1f.6"};
    std::string driver{};     ///< the device's driver; "" for none
    std::string deviceType{}; ///< DEVTYPE in uevent; "" for none
    bool wireless{false};     ///< a `wireless` folder and a `phy80211` link
    bool ipv4{true};          ///< a proc/sys/net/ipv4/conf entry
};

/// A real link (a veth end in a test's namespace) as the inventory would see a PCI Ethernet card
/// in PCI slot `slot`: a veth is a software device, which the inventory rightly never offers as
/// the vehicle link. Index and address are the kernel's.
FakeAdapter ethernetCardOf(const std::string& name, int slot = 4);

/// A fake root with sys/ and proc/ as the kernel lays them out for network interfaces, for
/// code that reads adapter facts from a root folder. Removed with everything on destruction.
class FakeNetworkTree {
public:
    FakeNetworkTree();

    const std::filesystem::path& root() const { return m_dir.path(); }

    void add(const FakeAdapter& adapter);

    /// Adds a line to proc/net/route; addresses dotted, flags as the kernel prints them ("0003").
    void addRoute(const std::string& name, const std::string& destination, const std::string& gateway,
                  const std::string& flags, const std::string& mask);

    /// A dotted address in the form /proc/net/route prints it on this machine.
    static std::string routeHex(const std::string& dotted);

private:
    void writeRoutes() const;

    TempDir m_dir;
    std::vector<std::string> m_routeLines;
};

} // namespace kelvara::test
