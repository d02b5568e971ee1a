/*
 * Exercises NetworkInventory from outside in five areas: its parser turning a JSON adapter list
 * into DiagnosticNetworkInterface records, its adapter-kind rules, the stable-id and
 * connection-state helpers on a record, its IPv4 broadcast and prefix arithmetic, and its
 * asynchronous list() path. Parser tests build variants of one sample adapter through itemWith and
 * read refusals as text through parseError. Listing tests drive a ScriptedSource whose runs the
 * test resolves or rejects by hand. That lets them check that concurrent callers share one run,
 * that nothing is cached between calls, that every failure is rewrapped under one prefix, and that
 * a hanging source is abandoned at the list limit on a manual clock.
 */
#include "protocol/network/network_inventory.h"

#include "core/deferred.h"
#include "core/error.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::runSync;
using kelvara::test::runSyncError;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using Kind = DiagnosticAdapterKind;

constexpr const char* kItem =
    R"({"name":"Ethernet 2","index":7,"hardwareId":"{06497EE2-A632-5955-8DEF-98D7F3B8A04C}","description":"e1000e",)"
    R"("mac":"A0CEC8123456","status":"Up","ifType":6,"medium":0,"physical":true,"virtual":false,)"
    R"("addresses":["169.254.10.20","192.168.1.5"],"subnetMasks":{"192.168.1.5":"255.255.255.0",)"
    R"("169.254.10.20":"255.255.0.0"},"dhcpEnabled":true,"gateways":["192.168.1.1"]})";

/// kItem with `member` replaced (or removed when `value` is empty).
std::string itemWith(const std::string& member, const std::string& value) {
    // The sample is parsed rather than edited as text, so a member is swapped as a JSON value. The
    // value argument is itself JSON: "\"7\"" gives the text 7, while "7" gives a number.
    Json item = parseJson(kItem);
    // An empty value means removing the member, which is how the absent-member cases are built; no
    // valid JSON text is empty, so the two uses never clash.
    if (value.empty()) {
        item.erase(member);
    } else {
        item[member] = parseJson(value);
    }
    // Wrapped in brackets because the parser takes a list of adapters, never a single object.
    return "[" + dumpCompact(item) + "]";
}

// Returns the message of whatever the parser throws, so the refusal table can match on text. A
// parse that unexpectedly succeeds yields a marker that none of the expected fragments contains,
// so the case fails instead of passing.
std::string parseError(const std::string& text) {
    try {
        (void)NetworkInventory::parseWindowsInventory(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

// The full record keeps every reported member and renames mac to macAddress. It folds ifType,
// medium, physical and virtual into one kind and drops those raw fields.
TEST(NetworkInventoryParser, mapsAnItemToTheRecordAndItsJsonForm) {
    const auto adapters = NetworkInventory::parseWindowsInventory(std::string("[") + kItem + "]");
    ASSERT_EQ(adapters.size(), 1U);
    EXPECT_EQ(dumpCompact(adapters[0].toJson()),
              R"({"name":"Ethernet 2","index":7,"addresses":["169.254.10.20","192.168.1.5"],)"
              R"("subnetMasks":{"169.254.10.20":"255.255.0.0","192.168.1.5":"255.255.255.0"},)"
              R"("macAddress":"A0CEC8123456","status":"Up","kind":"wired",)"
              R"("hardwareId":"{06497EE2-A632-5955-8DEF-98D7F3B8A04C}","description":"e1000e",)"
              R"("gateways":["192.168.1.1"],"dhcpEnabled":true})");

    // A minimal item: name, index, addresses and subnetMasks are the members the refusal table
    // shows as required. mac may be null, and ifType 24 alone maps to loopback. Absent optional
    // members come out as null, except gateways, which comes out as an empty list.
    const auto bare = NetworkInventory::parseWindowsInventory(
        R"([{"name":"lo","index":1,"addresses":[],"subnetMasks":{},"mac":null,"ifType":24}])");
    ASSERT_EQ(bare.size(), 1U);
    EXPECT_EQ(dumpCompact(bare[0].toJson()),
              R"({"name":"lo","index":1,"addresses":[],"subnetMasks":{},"macAddress":null,"status":null,)"
              R"("kind":"loopback","hardwareId":null,"description":null,"gateways":[],"dhcpEnabled":null})");
}

// Blanks around the list are dropped before parsing, and so is a leading byte-order mark in either
// of the two encodings listed. Missing or null gateways and a null dhcpEnabled are accepted rather
// than refused.
TEST(NetworkInventoryParser, acceptsEmptyListsByteOrderMarksAndMissingGateways) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"empty list", "[]", 0},
        {"blanks around", " \r\n[]\n", 0},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[]", 0},
        {"byte-order mark read as single bytes", "\xC3\xAF\xC2\xBB\xC2\xBF  []", 0},
        {"one item", std::string("[") + kItem + "]", 1},
        {"gateways absent", itemWith("gateways", ""), 1},
        {"gateways null", itemWith("gateways", "null"), 1},
        {"dhcp unknown", itemWith("dhcpEnabled", "null"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto adapters = NetworkInventory::parseWindowsInventory(c.text);
        ASSERT_EQ(adapters.size(), c.count);
        if (c.count == 1) {
            EXPECT_EQ(adapters[0].name, "Ethernet 2");
        }
    }
    // Beyond the counts, an absent gateways member must read as an empty list, and a null
    // dhcpEnabled as nullopt rather than false.
    EXPECT_TRUE(NetworkInventory::parseWindowsInventory(itemWith("gateways", "")).at(0).gateways.empty());
    EXPECT_EQ(NetworkInventory::parseWindowsInventory(itemWith("dhcpEnabled", "null")).at(0).dhcpEnabled, std::nullopt);
}

TEST(NetworkInventoryParser, keepsByteOrderMarkCharactersInsideTheData) {
    // Only a mark in front of the answer is an encoding artefact; inside a name it is the name.
    const std::string name = "Adapter \xC3\xAF\xC2\xBB\xC2\xBF";
    // The name passes through dumpCompact so the characters reach the parser inside a JSON string,
    // away from the start of the answer where mark stripping applies.
    const auto adapters = NetworkInventory::parseWindowsInventory(itemWith("name", dumpCompact(Json(name))));
    EXPECT_EQ(adapters.at(0).name, name);
}

// A top-level value that is valid JSON but not a list fails with the inventory prefix and no
// FormatException text. Text that is not JSON, or is empty, fails as a FormatException. Member
// refusals name the member in quotes. index must be a whole JSON number: 7.5 and "7" are refused,
// and so is 4294967296, which is 2^32.
TEST(NetworkInventoryParser, refusesAnswersAndItemsOfAnotherShape) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"object", "{}", "Linux network inventory unavailable: Invalid adapter information"},
        {"number", "7", "Linux network inventory unavailable: Invalid adapter information"},
        {"not JSON", "error: no adapters", "FormatException: Invalid adapter information"},
        {"empty", "", "FormatException: Invalid adapter information"},
        {"item not an object", "[1]", "FormatException"},
        {"index missing", itemWith("index", ""), "FormatException: Missing member 'index'."},
        {"index a double", itemWith("index", "7.5"), "'index'"},
        {"index a text", itemWith("index", "\"7\""), "'index'"},
        {"index out of range", itemWith("index", "4294967296"), "'index'"},
        {"name missing", itemWith("name", ""), "'name'"},
        {"name a number", itemWith("name", "5"), "'name'"},
        {"addresses missing", itemWith("addresses", ""), "'addresses'"},
        {"addresses a text", itemWith("addresses", "\"1.2.3.4\""), "'addresses'"},
        {"address a number", itemWith("addresses", "[1]"), "'addresses'"},
        {"masks a list", itemWith("subnetMasks", "[]"), "'subnetMasks'"},
        {"mask a number", itemWith("subnetMasks", R"({"1.2.3.4":24})"), "'subnetMasks'"},
        {"mac a number", itemWith("mac", "12"), "'mac'"},
        {"status a boolean", itemWith("status", "true"), "'status'"},
        {"gateways an object", itemWith("gateways", "{}"), "'gateways'"},
        {"gateway a number", itemWith("gateways", "[0]"), "'gateways'"},
        {"dhcp a text", itemWith("dhcpEnabled", "\"yes\""), "'dhcpEnabled'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(parseError(c.text), HasSubstr(c.error));
    }
    // The non-list refusal is thrown as a NetworkInventoryException type, not merely as a message
    // carrying that prefix.
    EXPECT_THROW((void)NetworkInventory::parseWindowsInventory("{}"), NetworkInventoryException);
}

// The rows fix which rule decides: ifType 24 gives loopback even with virtual true or medium 10.
// Virtual true or physical false gives virtual_, even on ifType 6 or 71, and ifType 131 is
// virtual_ even when physical. Medium 10 gives bluetooth even on a physical ifType 6.
TEST(NetworkInventoryKind, firstRuleThatHoldsDecides) {
    struct Case {
        const char* item;
        Kind kind;
    };
    // ifType 71, or medium 8 or 20, gives wireless. ifType 6, or medium 14, gives wired only when
    // physical is true, otherwise unknown. ifType may be numeric text with blanks or a plus sign,
    // and a fractional number is cut to its whole part, so 6.9 acts as 6. Text that is not a
    // number, a list, a number as large as 1e300, a non-boolean physical, and an item that is not
    // an object all give unknown.
    const Case cases[] = {
        {R"({"ifType":6,"physical":true,"virtual":false})", Kind::wired},
        {R"({"ifType":6,"physical":true,"virtual":true})", Kind::virtual_},
        {R"({"ifType":6,"physical":null,"virtual":null})", Kind::unknown},
        {R"({"ifType":6})", Kind::unknown},
        {R"({"ifType":6,"physical":"true"})", Kind::unknown},
        {R"({"ifType":6,"physical":false})", Kind::virtual_},
        {R"({"ifType":71,"physical":true})", Kind::wireless},
        {R"({"ifType":71,"physical":null})", Kind::wireless},
        {R"({"ifType":6,"medium":10,"physical":true,"virtual":false})", Kind::bluetooth},
        {R"({"ifType":24,"virtual":true})", Kind::loopback},
        {R"({"ifType":24,"medium":10})", Kind::loopback},
        {R"({"ifType":131,"physical":true})", Kind::virtual_},
        {R"({"ifType":71,"virtual":true})", Kind::virtual_},
        {R"({"ifType":1,"medium":8,"physical":true})", Kind::wireless},
        {R"({"ifType":1,"medium":20})", Kind::wireless},
        {R"({"ifType":1,"medium":14,"physical":true})", Kind::wired},
        {R"({"ifType":1,"medium":14})", Kind::unknown},
        {R"({"ifType":1,"physical":true})", Kind::unknown},
        {R"({"ifType":"6","physical":true})", Kind::wired},
        {R"({"ifType":" 24 "})", Kind::loopback},
        {R"({"ifType":"+71"})", Kind::wireless},
        {R"({"ifType":6.9,"physical":true})", Kind::wired},
        {R"({"ifType":24.5})", Kind::loopback},
        {R"({"ifType":"six","physical":true})", Kind::unknown},
        {R"({"ifType":[6],"physical":true})", Kind::unknown},
        {R"({"ifType":1e300,"physical":true})", Kind::unknown},
        {R"({"medium":"10"})", Kind::bluetooth},
        {R"({})", Kind::unknown},
        {R"([])", Kind::unknown},
        {R"(null)", Kind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // Compared through adapterKindName so a mismatch prints readable kind names instead of
        // enum values.
        EXPECT_EQ(adapterKindName(NetworkInventory::windowsAdapterKind(parseJson(c.item))), adapterKindName(c.kind));
    }
}

// stableId prefers a non-empty hardwareId, then a non-empty MAC, and otherwise falls back to
// "interface:" plus the index. An empty string counts the same as an absent value, so index 7
// yields interface:7 in both of the last two rows.
TEST(DiagnosticNetworkInterface, stableIdAndConnectionState) {
    struct Case {
        std::optional<std::string> hardwareId;
        std::optional<std::string> mac;
        const char* stableId;
    };
    const Case ids[] = {
        {"{ID}", "A0CEC8123456", "{ID}"},
        {"", "A0CEC8123456", "A0CEC8123456"},
        {std::nullopt, "A0CEC8123456", "A0CEC8123456"},
        {"", "", "interface:7"},
        {std::nullopt, std::nullopt, "interface:7"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.stableId);
        DiagnosticNetworkInterface adapter;
        adapter.index = 7;
        adapter.hardwareId = c.hardwareId;
        adapter.macAddress = c.mac;
        EXPECT_EQ(adapter.stableId(), c.stableId);
    }

    // isConnected ignores letter case and treats Up, ACTIVE and 1 as connected. Every other status
    // here, including Dormant, LowerLayerDown, empty and absent, counts as not connected.
    const std::pair<std::optional<std::string>, bool> states[] = {
        {"Up", true},          {"up", true},       {"ACTIVE", true},          {"1", true},
        {"Down", false},       {"Dormant", false}, {"LowerLayerDown", false}, {"", false},
        {std::nullopt, false},
    };
    for (const auto& [status, connected] : states) {
        SCOPED_TRACE(status.value_or("<none>"));
        DiagnosticNetworkInterface adapter;
        adapter.status = status;
        EXPECT_EQ(adapter.isConnected(), connected);
    }
}

TEST(NetworkInventoryArithmetic, broadcastAddress) {
    struct Case {
        const char* address;
        const char* mask;
        const char* result;
    };
    const Case cases[] = {
        {"169.254.10.20", "255.255.0.0", "169.254.255.255"},
        {"169.254.10.20", "255.255.255.255", "169.254.10.20"},
        {"169.254.10.20", "0.0.0.0", "255.255.255.255"},
        {"169.254.10.20", "255.255.255.254", "169.254.10.21"},
        {"192.168.1.77", "255.255.255.128", "192.168.1.127"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"169.254.10.20", "255.0.255.0", "FormatException: Non-contiguous subnet mask"},
        {"169.254.10.20", "0.255.255.255", "FormatException: Non-contiguous subnet mask"},
        {"169.254.10.20", "255.255.255.253", "FormatException: Non-contiguous subnet mask"},
        {"vehicle", "255.255.0.0", "FormatException: IPv4 address and mask required"},
        {"169.254.10.20", "", "FormatException: IPv4 address and mask required"},
        {"169.254.10.20", "24", "FormatException: IPv4 address and mask required"},
        {"fe80::1", "255.255.0.0", "FormatException: IPv4 address and mask required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.mask);
        // A refusal throws FormatError, so each row's result is either the computed address or the
        // full what() text, which begins with "FormatException: ".
        try {
            EXPECT_EQ(NetworkInventory::broadcastAddress(c.address, c.mask), c.result);
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), c.result);
        }
    }
}

TEST(NetworkInventoryArithmetic, prefixMask) {
    const std::pair<int, const char*> cases[] = {
        {0, "0.0.0.0"},
        {1, "128.0.0.0"},
        {16, "255.255.0.0"},
        {24, "255.255.255.0"},
        {31, "255.255.255.254"},
        {32, "255.255.255.255"},
        {33, "FormatException: Invalid IPv4 prefix"},
        {-1, "FormatException: Invalid IPv4 prefix"},
    };
    for (const auto& [prefix, result] : cases) {
        SCOPED_TRACE(prefix);
        try {
            EXPECT_EQ(NetworkInventory::prefixMask(prefix), result);
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), result);
        }
    }
}

namespace {

/// A source whose runs the test settles by hand, counting how often it was started.
struct ScriptedSource {
    // One started run: the Deferred the test settles to answer it, and the stop token list()
    // handed to the source, kept so a test can see whether a stop was requested.
    struct Run {
        Deferred<std::string> answer;
        std::stop_token stop;
    };
    // Held through a shared pointer so the Source closure, which captures a copy of it, and the
    // test both see the same record of runs.
    std::shared_ptr<std::vector<Run>> runs = std::make_shared<std::vector<Run>>();

    // Wraps a Deferred in a coroutine, giving the Task type a Source must return.
    static QCoro::Task<std::string> await(Deferred<std::string> answer) { co_return co_await answer; }

    // Each call of the returned function records a new run, so runs->size() counts how many times
    // the inventory started the source.
    NetworkInventory::Source source() const {
        return [runs = runs](std::stop_token stop) {
            runs->push_back({Deferred<std::string>(), stop});
            return await(runs->back().answer);
        };
    }
};

// The sample adapter as a one-item answer, for runs that should succeed with one record.
const std::string kOneAdapter = std::string("[") + kItem + "]";

} // namespace

// Two list() calls made before the source answers must share a single run and receive equal parsed
// results.
TEST(NetworkInventoryListing, concurrentCallersShareOneRunAndItsResult) {
    ScriptedSource scripted;
    NetworkInventory inventory(scripted.source());
    auto first = inventory.list();
    auto second = inventory.list();
    EXPECT_EQ(scripted.runs->size(), 1U);
    scripted.runs->at(0).answer.resolve(kOneAdapter);
    const auto a = runSync(std::move(first));
    const auto b = runSync(std::move(second));
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a, b);

    // Nothing is kept: the next call asks the source again.
    auto third = inventory.list();
    ASSERT_EQ(scripted.runs->size(), 2U);
    scripted.runs->at(1).answer.resolve("[]");
    EXPECT_TRUE(runSync(std::move(third)).empty());
}

// One rejection reaches both waiting callers in the same wrapped form: the inventory prefix, then
// the original exception's text. The failed run is then forgotten, so the next call starts a
// second run instead of replaying the failure.
TEST(NetworkInventoryListing, concurrentCallersShareOneFailureAndTheNextCallStartsAfresh) {
    ScriptedSource scripted;
    NetworkInventory inventory(scripted.source());
    auto first = inventory.list();
    auto second = inventory.list();
    scripted.runs->at(0).answer.reject(std::make_exception_ptr(FileSystemError("Cannot read", "/sys/class/net")));
    const std::string expected =
        "Linux network inventory unavailable: FileSystemException: Cannot read, path = '/sys/class/net'";
    EXPECT_EQ(runSyncError(std::move(first)), expected);
    EXPECT_EQ(runSyncError(std::move(second)), expected);

    auto third = inventory.list();
    ASSERT_EQ(scripted.runs->size(), 2U);
    scripted.runs->at(1).answer.resolve(kOneAdapter);
    EXPECT_EQ(runSync(std::move(third)).size(), 1U);
}

// Parse refusals, an inventory exception from the source and any other exception all reach the
// caller under one prefix. An inventory exception's own message is not wrapped twice, and a
// non-list answer shows no FormatException text.
TEST(NetworkInventoryListing, everyFailureBecomesAnInventoryFailure) {
    struct Case {
        const char* name;
        std::function<void(Deferred<std::string>&)> settle;
        const char* error;
    };
    const Case cases[] = {
        {"not a list", [](auto& d) { d.resolve("{}"); },
         "Linux network inventory unavailable: Invalid adapter information"},
        {"item of another shape", [](auto& d) { d.resolve(R"([{"name":"eth0"}])"); },
         "Linux network inventory unavailable: FormatException: Missing member 'index'."},
        {"inventory failure passes unchanged",
         [](auto& d) {
             d.reject(std::make_exception_ptr(NetworkInventoryException("Network driver information is unavailable")));
         },
         "Linux network inventory unavailable: Network driver information is unavailable"},
        {"other failure", [](auto& d) { d.reject(std::make_exception_ptr(std::runtime_error("no threads"))); },
         "Linux network inventory unavailable: no threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource scripted;
        NetworkInventory inventory(scripted.source());
        auto listing = inventory.list();
        c.settle(scripted.runs->at(0).answer);
        EXPECT_EQ(runSyncError(std::move(listing)), c.error);
    }

    // This source throws while being called, before any Task exists, and that must be wrapped the
    // same way as a Task that fails later.
    NetworkInventory throwing([](std::stop_token) -> QCoro::Task<std::string> { throw StateError("cannot start"); });
    EXPECT_EQ(runSyncError(throwing.list()), "Linux network inventory unavailable: Bad state: cannot start");
}

// On a manual clock with the default kListLimit, nothing happens at 14.999 s. One more millisecond
// fails the listing with a TimeoutException naming the 15-second limit, and the run's stop token
// is set.
TEST(NetworkInventoryListing, givesUpOnASourceThatHangsAndTellsItToStop) {
    test::ManualClock clock;
    ScriptedSource scripted;
    // The clock is passed in so that time moves only through advance, never by waiting.
    NetworkInventory inventory(scripted.source(), NetworkInventory::kListLimit, clock);
    auto listing = inventory.list();
    clock.advance(14'999ms);
    EXPECT_FALSE(scripted.runs->at(0).stop.stop_requested());
    clock.advance(1ms);
    EXPECT_EQ(runSyncError(std::move(listing)),
              "Linux network inventory unavailable: TimeoutException after 0:00:15.000000: "
              "Listing the network adapters");
    EXPECT_TRUE(scripted.runs->at(0).stop.stop_requested());

    // The abandoned run's late answer goes nowhere, and the next call starts its own run.
    scripted.runs->at(0).answer.resolve(kOneAdapter);
    auto next = inventory.list();
    ASSERT_EQ(scripted.runs->size(), 2U);
    scripted.runs->at(1).answer.resolve("[]");
    EXPECT_TRUE(runSync(std::move(next)).empty());
}
