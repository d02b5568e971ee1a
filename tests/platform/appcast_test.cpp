#include "platform/update/appcast.h"

#include "core/error.h"
#include "kit/thrown_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using testing::HasSubstr;

TEST(Appcast, comparesDottedBuildVersionsNumberByNumber) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    const Case cases[] = {
        {"0.2.15.17", "0.2.15.17", 0}, {"0.2.15.18", "0.2.15.17", 1}, {"0.2.9.0", "0.2.15.0", -1},
        {"1.2", "1.2.0.0", 0},         {"1.2.0.1", "1.2", 1},         {"10", "9.99.99", 1},
        {"0.2.015", "0.2.15", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareBuildVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
        EXPECT_EQ(compareBuildVersions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
    }
    for (const char* bad :
         {"", "1..2", "1.2.", ".1", "1.-2", "1.2a", "0.2.15+17", "1 .2", "1.2.3.4.5.6.7.8.9", "99999999999999999999"}) {
        EXPECT_THROW(compareBuildVersions(bad, "1.0"), FormatError) << bad;
    }
}

TEST(Appcast, readsItemsInElementAndAttributeForms) {
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle" xmlns:other="urn:other">
<channel><title>Feed</title>
 <item><title>Elements</title>
  <sparkle:version>0.2.16.18</sparkle:version>
  <sparkle:shortVersionString>0.2.16</sparkle:shortVersionString>
  <other:version>9.9.9</other:version>
  <enclosure url="https://updates.example.invalid/a.deb" length="1234" sparkle:os="linux"
             sparkle:version="0.0.0.1" sparkle:edSignature="c2lnbmF0dXJl"/>
 </item>
 <item><title>Attributes</title>
  <enclosure url="https://updates.example.invalid/b.deb" sparkle:os="linux" sparkle:version="0.2.17.2"
             sparkle:shortVersionString="0.2.17"/>
 </item>
 <item><title>No enclosure</title><sparkle:version>5.0</sparkle:version></item>
</channel></rss>)";
    const auto items = parseAppcast(feed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Elements");
    EXPECT_EQ(items[0].url, "https://updates.example.invalid/a.deb");
    EXPECT_EQ(items[0].version, "0.2.16.18");
    EXPECT_EQ(items[0].shortVersion, "0.2.16");
    EXPECT_EQ(items[0].length, 1234);
    EXPECT_EQ(items[0].edSignature, "c2lnbmF0dXJl");
    EXPECT_EQ(items[0].os, "linux");
    EXPECT_EQ(items[1].version, "0.2.17.2");
    EXPECT_EQ(items[1].shortVersion, "0.2.17");
    EXPECT_EQ(items[1].length, std::nullopt);

    EXPECT_EQ(newestUpdate(items, "0.2.15.17")->version, "0.2.17.2");
    EXPECT_EQ(newestUpdate(items, "0.2.17.2"), std::nullopt);
}

TEST(Appcast, refusesMalformedFeeds) {
    struct Case {
        const char* name;
        QByteArray feed;
        const char* error;
    };
    const Case cases[] = {
        {"not XML", "<rss><channel><item>", "not well-formed"},
        {"document type", R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaa">]><rss><channel></channel></rss>)",
         "document type"},
        {"no version", R"(<rss><channel><item><enclosure url="https://x.invalid/a.deb"/></item></channel></rss>)",
         "Invalid build version"},
        {"negative length",
         R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>
            <enclosure url="https://x.invalid/a.deb" length="-5" sparkle:version="1.0"/></item></channel></rss>)",
         "Invalid enclosure length"},
        {"bad version",
         R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>
            <enclosure url="https://x.invalid/a.deb" sparkle:version="1.0-beta"/></item></channel></rss>)",
         "Invalid build version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(test::thrownText([&] { (void)parseAppcast(c.feed); }), HasSubstr(c.error));
    }
}
