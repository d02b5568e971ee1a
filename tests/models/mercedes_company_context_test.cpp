#include "models/mercedes_company_context.h"

#include "core/hex.h"

#include <gtest/gtest.h>

using namespace kelvara;

namespace {

const QByteArray kF100Bms50 = *parseHexBytes("62F10000A01307");
const QByteArray kF100Bms40 = *parseHexBytes("62F10000900200");

} // namespace

TEST(MercedesCompanyContext, acceptsOnlyAConsistentBinding) {
    struct Case {
        const char* name;
        std::string vin;
        std::string family;
        std::string testId;
        QByteArray f100;
        bool accepted;
    };
    const std::string vin = "W1K2938671F000123";
    const Case cases[] = {
        {"BMS50", vin, "BMS50", "test_0001-abc", kF100Bms50, true},
        {"BMS40", vin, "BMS40", "abcdefgh", kF100Bms40, true},
        {"test id of 128", vin, "BMS50", std::string(128, 'a'), kF100Bms50, true},
        {"lower-case VIN", "w1k2938671f000123", "BMS50", "test_0001", kF100Bms50, false},
        {"VIN with blank", " W1K2938671F00012", "BMS50", "test_0001", kF100Bms50, false},
        {"VIN with O", "W1K2938671F00012O", "BMS50", "test_0001", kF100Bms50, false},
        {"VIN of 16", "W1K2938671F00012", "BMS50", "test_0001", kF100Bms50, false},
        {"unknown family", vin, "BMS60", "test_0001", kF100Bms50, false},
        {"family differs from F100", vin, "BMS40", "test_0001", kF100Bms50, false},
        {"excluded variant", vin, "BMS50", "test_0001", *parseHexBytes("62F10000A01207"), false},
        {"F100 of 6 bytes", vin, "BMS50", "test_0001", kF100Bms50.left(6), false},
        {"test id of 7", vin, "BMS50", "test_00", kF100Bms50, false},
        {"test id of 129", vin, "BMS50", std::string(129, 'a'), kF100Bms50, false},
        {"test id with dot", vin, "BMS50", "test.0001", kF100Bms50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const MercedesCompanyContext context(c.vin, c.family, c.testId, c.f100);
            EXPECT_EQ(context.f100(), c.f100);
        } else {
            try {
                MercedesCompanyContext(c.vin, c.family, c.testId, c.f100);
                ADD_FAILURE() << "accepted";
            } catch (const MercedesCompanyException& e) {
                EXPECT_STREQ(e.what(), "MercedesCompanyException(vehicleBindingChanged)");
            }
        }
    }
}

TEST(MercedesCompanyException, messagesFollowTheCodeExactly) {
    struct Case {
        const char* code;
        const char* start;
    };
    const Case cases[] = {
        {"signInRequired", "Your Kelvara sign-in could not be verified"},
        {"invalidIdentityToken", "Your Kelvara sign-in could not be verified"},
        {"accountNotApproved", "Mercedes authorization is not enabled for this account."},
        {"bmsFamilyAndIdentityDisagree", "Protected battery readings for this Mercedes are not supported"},
        {"companyJobCancelled", "Mercedes authorization was stopped."},
        {"vehicleQueueFull", "Mercedes authorization is busy."},
        {"accountAlreadyHasVehicleJob", "Mercedes authorization is busy."},
        {"noMatchingDiagnosticCertificate", "Mercedes authorization is temporarily unavailable at Kelvara."},
        {"freshVehicleConnectionRequired", "The Mercedes authorization session ended."},
        {"companyLeaseLostReconnectRequired", "The Mercedes authorization session ended."},
        {"companyResponseUnavailable", "Mercedes authorization could not be completed."},
        {"VehicleQueueFull", "Mercedes authorization could not be completed."},
        {"", "Mercedes authorization could not be completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const MercedesCompanyException error(c.code);
        EXPECT_EQ(error.message().rfind(c.start, 0), 0u) << error.message();
        EXPECT_EQ(std::string(error.what()), std::string("MercedesCompanyException(") + c.code + ")");
    }
    EXPECT_EQ(MercedesCompanyException::messageFor("companyQueueWaitExpired"),
              "Mercedes authorization is busy. Wait a moment, then start a new test.");
    EXPECT_EQ(MercedesCompanyException::messageFor("x"),
              "Mercedes authorization could not be completed. Check your internet connection and start a new test. "
              "Contact Kelvara support if it continues.");
}
