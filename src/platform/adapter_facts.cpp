/*
 * Collects facts about each network interface from the sysfs and procfs files under `root`, with
 * every path joined below that folder. `readAdapterFacts` lists the interface names, parses the
 * default gateways from the route table once, then builds each `AdapterFacts` through `readOne`
 * from small attribute files, symlinks and folder presence. Interfaces whose index cannot be read
 * are dropped, and the result is sorted by index. `readInterfaceFacts` reads a single interface
 * with no gateway data. A stop request is checked between interfaces.
 */
#include "platform/adapter_facts.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/text.h"
#include "platform/adapter_identity.h"
#include "platform/ipv4_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/route.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// sysfs attributes fit in a page; anything longer is not an attribute we understand.
constexpr std::size_t kAttributeLimit = 4096;
// /proc/net/route lines are fixed-width; a longer line is not one of them.
constexpr std::size_t kRouteLineLimit = 512;

/// The trimmed content of a small attribute file; none when it cannot be read (sysfs refuses
/// some reads, for example "carrier" of an interface that is down).
std::optional<std::string> readAttribute(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of processes started by exec, and O_NOCTTY stops a
    // terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    // The buffer holds one byte more than the limit, so a file of 4097 bytes or more fills it and
    // `filled > kAttributeLimit` rejects it.
    std::string content(kAttributeLimit + 1, '\0');
    std::size_t filled = 0;
    bool failed = false;
    // The loop continues because `read` may return fewer bytes than asked. EINTR retries, any
    // other error gives none, and a return of 0 marks the end of the file.
    while (filled < content.size()) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed || filled > kAttributeLimit) {
        return std::nullopt;
    }
    content.resize(filled);
    return trimmed(content);
}

// Base-16 text of one to eight digits with nothing after it; "0101A8C0" gives 0x0101A8C0, while an
// empty text, nine digits or trailing characters give none.
std::optional<std::uint32_t> parseHex32(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value, 16);
    if (text.empty() || text.size() > 8 || error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return value;
}

/// "aa:bb:cc:dd:ee:ff" as bytes; empty for an empty or malformed text.
QByteArray parseHardwareAddress(const std::string& text) {
    // Text longer than 96 characters is refused at once. The colons become spaces before
    // `parseHexBytes` reads the text, and any failure there gives empty bytes.
    if (text.empty() || text.size() > 3 * 32) {
        return {};
    }
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), ':', ' ');
    return parseHexBytes(spaced).value_or(QByteArray());
}

// Returns the value of the first line of the form "KEY=value". The size check keeps
// `line[key.size()]` in range, and requiring "=" right after the key stops "DEVTYPE" from matching
// "DEVTYPEX". It returns empty when no such line exists.
std::string ueventValue(const std::string& uevent, std::string_view key) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// `symlink_status` counts a dangling link as present, and any error counts as absent.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// When both paths resolve, an interface whose real folder lies under sys/devices/virtual below the
// root is software. `at` compares one path part at a time and stops at the first mismatch.
// Otherwise a "device" entry means physical and its absence means unknown, which also covers a
// failed resolution.
AdapterOrigin originOf(const fs::path& root, const fs::path& interfaceFolder) {
    std::error_code error;
    const fs::path device = fs::canonical(interfaceFolder, error);
    const fs::path base = error ? fs::path() : fs::canonical(root, error);
    if (!error) {
        const fs::path relative = device.lexically_relative(base);
        auto part = relative.begin();
        const auto at = [&](const char* name) { return part != relative.end() && *part++ == name; };
        if (at("sys") && at("devices") && at("virtual")) {
            return AdapterOrigin::software;
        }
    }
    return present(interfaceFolder / "device") ? AdapterOrigin::physical : AdapterOrigin::unknown;
}

// The driver name is the last part of the device/driver link target; it is empty when there is no
// link.
std::string driverOf(const fs::path& interfaceFolder) {
    std::error_code error;
    const fs::path target = fs::read_symlink(interfaceFolder / "device" / "driver", error);
    return error ? std::string() : target.filename().string();
}

std::optional<AdapterFacts> readOne(const fs::path& root, const std::string& name,
                                    const PermanentAddressReader& permanent,
                                    const std::map<std::string, std::vector<std::string>>& gateways) {
    const fs::path folder = root / "sys" / "class" / "net" / name;
    // An interface without a readable index has gone away while we looked (or is no interface).
    const auto index = parseDecimalInteger(readAttribute(folder / "ifindex").value_or(""));
    // The index must be between 1 and INT32_MAX; an unreadable file turns into "", fails to parse
    // and drops the interface.
    if (!index || *index <= 0 || *index > INT32_MAX) {
        return std::nullopt;
    }
    AdapterFacts facts;
    facts.name = name;
    facts.index = static_cast<int>(*index);
    const auto type = parseDecimalInteger(readAttribute(folder / "type").value_or(""));
    // A type outside 0 to 65535, or one that cannot be read, becomes 0.
    facts.hardwareType = type && *type >= 0 && *type <= 0xFFFF ? static_cast<int>(*type) : 0;
    facts.address = parseHardwareAddress(readAttribute(folder / "address").value_or(""));
    // An empty reader, or a reader that returns none, supplies empty bytes.
    const QByteArray permanentAddress = permanent ? permanent(name).value_or(QByteArray()) : QByteArray();
    facts.hardwareId = adapterHardwareId(permanentAddress, facts.address, name);
    facts.operState = readAttribute(folder / "operstate").value_or("");
    const auto carrier = readAttribute(folder / "carrier");
    // `carrier` stays unset unless the file reads exactly "0" or "1".
    if (carrier == "0" || carrier == "1") {
        facts.carrier = *carrier == "1";
    }
    facts.deviceType = ueventValue(readAttribute(folder / "uevent").value_or(""), "DEVTYPE");
    // Any one of the two folders or a "wlan" device type marks the interface as wireless.
    facts.wireless = present(folder / "wireless") || present(folder / "phy80211") || facts.deviceType == "wlan";
    facts.driver = driverOf(folder);
    facts.origin = originOf(root, folder);
    // IPv4 support is judged only by whether the interface's ipv4 conf folder exists.
    facts.supportsIPv4 = present(root / "proc" / "sys" / "net" / "ipv4" / "conf" / name);
    if (const auto found = gateways.find(name); found != gateways.end()) {
        facts.gateways = found->second;
    }
    return facts;
}

} // namespace

// Each line's first eight fields are read, and the header fails the hex parse. A route is kept
// only when its destination and mask are both 0 (the default route), it is up, it has the gateway
// flag and its gateway is non-zero. On a little-endian machine "0101A8C0" becomes 0xC0A80101 after
// `ntohl`.
std::map<std::string, std::vector<std::string>> parseRouteGateways(std::istream& routes) {
    std::map<std::string, std::vector<std::string>> result;
    std::string line;
    while (std::getline(routes, line)) {
        // Over-long lines are skipped before any parsing.
        if (line.size() > kRouteLineLimit) {
            continue;
        }
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) {
            continue;
        }
        const auto destinationValue = parseHex32(destination);
        const auto gatewayValue = parseHex32(gateway);
        const auto flagsValue = parseHex32(flags);
        const auto maskValue = parseHex32(mask);
        if (!destinationValue || !gatewayValue || !flagsValue || !maskValue) {
            continue; // the header line and anything malformed
        }
        const bool isDefault = *destinationValue == 0 && *maskValue == 0;
        const bool viaGateway = (*flagsValue & RTF_UP) && (*flagsValue & RTF_GATEWAY) && *gatewayValue != 0;
        if (!isDefault || !viaGateway) {
            continue;
        }
        // The kernel prints the address as the number its network-order bytes make on this machine.
        const std::string text = formatIPv4(ntohl(*gatewayValue));
        // An interface gets a map entry only once it has a qualifying gateway. Its repeated
        // gateways are dropped, and the first-seen order is kept.
        auto& list = result[name];
        if (std::find(list.begin(), list.end(), text) == list.end()) {
            list.push_back(text);
        }
    }
    return result;
}

std::optional<AdapterFacts> readInterfaceFacts(const fs::path& root, const std::string& name,
                                               const PermanentAddressReader& permanent) {
    return readOne(root, name, permanent, {});
}

std::vector<AdapterFacts> readAdapterFacts(const fs::path& root, const PermanentAddressReader& permanent,
                                           std::stop_token stop) {
    const fs::path classFolder = root / "sys" / "class" / "net";
    std::error_code error;
    fs::directory_iterator entries(classFolder, error);
    // Only a failure to open the folder throws. An error during iteration ends the loop and keeps
    // the names read so far.
    if (error) {
        throw FileSystemError("Network driver information is unavailable: " + error.message(), classFolder.string());
    }
    std::vector<std::string> names;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        names.push_back(entries->path().filename().string());
    }
    std::map<std::string, std::vector<std::string>> gateways;
    // A missing or unreadable route table leaves every interface without gateways instead of
    // failing.
    if (std::ifstream routes(root / "proc" / "net" / "route"); routes) {
        gateways = parseRouteGateways(routes);
    }
    std::vector<AdapterFacts> result;
    for (const auto& name : names) {
        // The stop check runs before each interface and throws instead of returning a partial
        // list.
        if (stop.stop_requested()) {
            throw StateError("The adapter inventory was stopped.");
        }
        if (auto facts = readOne(root, name, permanent, gateways)) {
            result.push_back(std::move(*facts));
        }
    }
    // Sorting by index makes the order independent of the directory listing.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return result;
}

} // namespace kelvara
