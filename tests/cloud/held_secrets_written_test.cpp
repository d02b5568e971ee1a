#include "cloud/diagnostic_queue_fixture.h"
#include "core/atomic_file.h"
#include "core/held_secrets.h"
#include "journal/diagnostic_journal.h"
#include "kit/run_sync.h"
#include "platform/certificate_maker.h"

#include <QByteArray>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kelvara;
using namespace kelvara::test;

// Every kind of secret the program holds, planted in every form a text carries it in, in every
// file the program writes: the usage log, the journal's trace, events and capture, the queue
// manifest and the staged upload. Not a piece of any secret may be left in any of them.

namespace {

struct Planted {
    std::string kind;
    std::string secret;
    bool binary = false; ///< bytes that reach a text only in Base64
};

std::string jsonEscaped(const std::string& text) {
    const std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::string base64(const std::string& bytes, QByteArray::Base64Options alphabet) {
    return QByteArray::fromStdString(bytes).toBase64(alphabet).toStdString();
}

/// A text that carries the secret in one of its forms, and the part of it that only the secret
/// decides (a Base64 character at each end of the secret also carries bits of its neighbours).
struct Carried {
    std::string text;
    std::string part;
};

std::vector<Carried> carriedForms(const Planted& planted) {
    const std::string& s = planted.secret;
    std::vector<Carried> forms;
    if (!planted.binary) {
        forms.push_back({s, s});
        forms.push_back({jsonEscaped(s), jsonEscaped(s)});
        forms.push_back({jsonEscaped(jsonEscaped(s)), jsonEscaped(jsonEscaped(s))});
        const std::string percent = QByteArray::fromStdString(s).toPercentEncoding().toStdString();
        forms.push_back({percent, percent});
    }
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        for (const std::string prefix : {"", "u", "u:"}) {
            const std::string text = base64(prefix + s + ":x", alphabet);
            const std::size_t first = (8 * prefix.size() + 5) / 6;
            const std::size_t end = 8 * (prefix.size() + s.size()) / 6;
            forms.push_back({text, text.substr(first, end - first)});
        }
    }
    return forms;
}

std::string randomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

/// Every regular file below `folder`, and what it holds.
std::vector<std::pair<std::string, std::string>> filesBelow(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace_back(entry.path().string(), readFile(entry.path()));
        }
    }
    return files;
}

/// Long enough that ordinary words of a secret ("secret-" of the local service's keys) do not count.
constexpr std::size_t kPiece = 10;

} // namespace

TEST(HeldSecretsWritten, noFileTheProgramWritesKeepsAPieceOfAnySecretItHolds) {
    DiagnosticQueueFixture f;
    // The account's tokens and cloud credentials as the signed-in session obtained them.
    const CognitoAuthSession session = runSync(f.account->credentials());
    const CognitoSessionTokens tokens = session.userPoolTokens.value();
    const AwsCredentials cloud = session.credentials.value();
    // A private key the program makes.
    const MadeCertificate made = makeCertificate({.commonName = "tester"});
    std::mt19937 random(59);
    // A typed password with every character that quoting changes, as the sign-in screen holds it,
    // and a company job's lease token, certificate and proof, as the company client holds them.
    const std::vector<Planted> planted = {
        {"typed password", "Tq\"9 x\\y/z+w=1&"},
        {"ID token", tokens.idToken},
        {"access token", tokens.accessToken},
        {"refresh token", tokens.refreshToken},
        {"access key id", cloud.accessKeyId},
        {"secret access key", cloud.secretAccessKey},
        {"session token", cloud.sessionToken},
        {"private key", made.privateKeyPem},
        {"a line of the private key", made.privateKeyPem.substr(made.privateKeyPem.find('\n') + 1, 64)},
        {"lease token", "L3aseT0ken-" + std::to_string(random()) + "-aAbBcCdDeEfFgGhH"},
        {"company certificate", randomBytes(random, 300), true},
        {"proof", randomBytes(random, 64), true},
    };
    std::vector<HeldSecret> companyHolds;
    const HeldSecret typedPassword(planted[0].secret);
    for (std::size_t k = planted.size() - 3; k < planted.size(); ++k) {
        companyHolds.emplace_back(planted[k].secret);
    }

    const std::string plain = "vin=WVWZZZ1JZXW000001 did=F190 read: 62 F1 90 57 56 57";
    const auto journal = runSync(
        f.logger.startTest(Json{{"brand", "Volvo"}, {"model", "EX30"}, {"vin", "WVWZZZ1JZXW000001"}}));
    f.logger.write(LogLevel::info, plain);
    for (const Planted& p : planted) {
        for (const Carried& form : carriedForms(p)) {
            const std::string line = p.kind + " restored with " + form.text + " done";
            f.logger.write(LogLevel::info, line);
            f.logger.write(LogLevel::info, "entry", Json{{"entry", line}});
            journal->log("journal " + line);
            journal->event("note", Json{{"text", line}});
            journal->capture()["responses"].push_back(Json{{"text", line}});
        }
    }
    runSync(journal->checkpoint());
    runSync(journal->finish("complete", Json{{"note", planted[0].secret + " " + planted[1].secret}}));
    f.logger.finishTest(journal);
    runSync(f.makeQueue()->flush());
    ASSERT_EQ(f.storage->stored.size(), 1u);

    auto files = filesBelow(f.support.path());
    files.emplace_back("staged upload", f.storage->stored[0].bytes.toStdString());
    bool sawPlainLine = false;
    for (const auto& [name, bytes] : files) {
        sawPlainLine = sawPlainLine || bytes.find(plain) != std::string::npos;
        for (const Planted& p : planted) {
            for (const Carried& form : carriedForms(p)) {
                for (std::size_t at = 0; at + kPiece <= form.part.size(); ++at) {
                    const std::string piece = form.part.substr(at, kPiece);
                    ASSERT_EQ(bytes.find(piece), std::string::npos)
                        << p.kind << ": \"" << piece << "\" of " << form.part << " is in " << name;
                }
            }
        }
    }
    EXPECT_TRUE(sawPlainLine) << "a line without a secret keeps every byte";
}

TEST(HeldSecretsWritten, aLongServiceMessageAndACutSignInAnswerLeaveNoPieceOfASecretInAnyFile) {
    DiagnosticQueueFixture f;
    // The session in effect, as the program holds it while the next sign-in runs.
    const CognitoSessionTokens before = runSync(f.account->credentials()).userPoolTokens.value();
    const std::string password = DiagnosticQueueFixture::kPassword;
    // A 2 KiB refusal of GetUser that echoes the refresh token across byte 1,024, and the password.
    std::string echo = std::string(1000, 'm') + " refresh " + before.refreshToken + " pw " + password + " ";
    echo += std::string(2048 - echo.size(), 'n');
    ASSERT_LT(echo.find(before.refreshToken), 1024u);
    ASSERT_GT(echo.find(before.refreshToken) + before.refreshToken.size(), 1024u);
    f.identity.failNext("GetUser", 400, "InvalidParameterException", echo);
    EXPECT_ANY_THROW(f.signIn(DiagnosticQueueFixture::kEmail));
    // Sign-in answers cut short or with a control character in them: their refresh token is not
    // held yet, as tokens are held once the answer is read.
    const std::string issued = "rt-8993e74a93c9" + std::string("4f1e2d3c4b5a69788796a5b4c3d2e1f0ab12cd");
    const std::string answer = R"({"AuthenticationResult":{"AccessToken":"a.b.c","ExpiresIn":3600,"RefreshToken":")" +
                               issued + R"("}})";
    for (const std::string& broken :
         {answer.substr(0, answer.size() - 6), answer.substr(0, answer.size() - 3) + "\x01\"}}"}) {
        f.identity.answerNext("RespondToAuthChallenge", localcloud::HttpReply::json(200, broken));
        EXPECT_ANY_THROW(f.signIn(DiagnosticQueueFixture::kEmail));
    }
    // The next sign-in copies the lines in memory into the account's log; its record is uploaded.
    f.signIn(DiagnosticQueueFixture::kEmail);
    f.recordTest();
    runSync(f.makeQueue()->flush());
    ASSERT_EQ(f.storage->stored.size(), 1u);

    auto files = filesBelow(f.support.path());
    files.emplace_back("staged upload", f.storage->stored[0].bytes.toStdString());
    bool sawTheRefusal = false;
    for (const auto& [name, bytes] : files) {
        sawTheRefusal = sawTheRefusal || bytes.find("InvalidParameterException: mmmm") != std::string::npos;
        for (const std::string& secret : {before.refreshToken, password, issued}) {
            for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
                ASSERT_EQ(bytes.find(secret.substr(at, 8)), std::string::npos)
                    << "\"" << secret.substr(at, 8) << "\" of " << secret << " is in " << name;
            }
        }
    }
    EXPECT_TRUE(sawTheRefusal) << "the refusal is logged, redacted";
}
