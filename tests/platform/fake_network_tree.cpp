#include "platform/fake_network_tree.h"

#include "core/atomic_file.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace

FakeAdapter ethernetCardOf(const std::string& name, int slot) {
    const std::string folder = "/sys/class/net/" + name + "/";
    FakeAdapter card;
    card.name = name;
    card.index = static_cast<int>(parseDecimalInteger(trimmed(readFile(folder + "ifindex"))).value_or(0));
    card.type = ARPHRD_ETHER;
    card.address = trimmed(readFile(folder + "address"));
    card.devicePath = "pci0000:00/0000:00:1c." + std::to_string(slot);
    card.driver = "e1000e";
    return card;
}

FakeNetworkTree::FakeNetworkTree() {
    fs::create_directories(root() / "sys" / "class" / "net");
    fs::create_directories(root() / "proc" / "sys" / "net" / "ipv4" / "conf");
    writeRoutes();
}

void FakeNetworkTree::add(const FakeAdapter& adapter) {
    const fs::path classEntry = root() / "sys" / "class" / "net" / adapter.name;
    fs::path folder;
    switch (adapter.placement) {
    case FakePlacement::bus: {
        const fs::path device = root() / "sys" / "devices" / adapter.devicePath;
        folder = device / "net" / adapter.name;
        fs::create_directories(folder);
        fs::create_directory_symlink(device, folder / "device");
        if (!adapter.driver.empty()) {
            const fs::path driver = root() / "sys" / "bus" / "any" / "drivers" / adapter.driver;
            fs::create_directories(driver);
            if (!fs::exists(fs::symlink_status(device / "driver"))) {
                fs::create_directory_symlink(driver, device / "driver");
            }
        }
        fs::create_directory_symlink(folder, classEntry);
        break;
    }
    case FakePlacement::software:
        folder = root() / "sys" / "devices" / "virtual" / "net" / adapter.name;
        fs::create_directories(folder);
        fs::create_directory_symlink(folder, classEntry);
        break;
    case FakePlacement::unplaced:
        folder = classEntry;
        fs::create_directories(folder);
        break;
    }
    write(folder / "ifindex", std::to_string(adapter.index) + "\n");
    write(folder / "type", std::to_string(adapter.type) + "\n");
    write(folder / "address", adapter.address + "\n");
    write(folder / "operstate", adapter.operState + "\n");
    if (adapter.carrier) {
        write(folder / "carrier", *adapter.carrier + "\n");
    }
    std::string uevent = "INTERFACE=" + adapter.name + "\nIFINDEX=" + std::to_string(adapter.index) + "\n";
    if (!adapter.deviceType.empty()) {
        uevent = "DEVTYPE=" + adapter.deviceType + "\n" + uevent;
    }
    write(folder / "uevent", uevent);
    if (adapter.wireless) {
        const fs::path phy = root() / "sys" / "class" / "ieee80211" / "phy0";
        fs::create_directories(phy);
        fs::create_directories(folder / "wireless");
        fs::create_directory_symlink(phy, folder / "phy80211");
    }
    if (adapter.ipv4) {
        fs::create_directories(root() / "proc" / "sys" / "net" / "ipv4" / "conf" / adapter.name);
    }
}

void FakeNetworkTree::addRoute(const std::string& name, const std::string& destination, const std::string& gateway,
                               const std::string& flags, const std::string& mask) {
    m_routeLines.push_back(name + "\t" + routeHex(destination) + "\t" + routeHex(gateway) + "\t" + flags +
                           "\t0\t0\t100\t" + routeHex(mask) + "\t0\t0\t0");
    writeRoutes();
}

std::string FakeNetworkTree::routeHex(const std::string& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + dotted);
    }
    std::uint32_t value = 0;
    std::memcpy(&value, &address.s_addr, sizeof value);
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

void FakeNetworkTree::writeRoutes() const {
    std::string content = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const auto& line : m_routeLines) {
        content += line + "\n";
    }
    write(root() / "proc" / "net" / "route", content);
}

} // namespace kelvara::test
