#include "core/held_secrets.h"
#include "journal/capture_json_cache.h"
#include "journal/diagnostic_redaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelvara;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactDiagnosticText, masksSecretsInFreeText) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"password with semicolon", "password=abc; next", "password=[REDACTED]; next"},
        {"quoted name and value", R"("apiKey": "abc", "n": 1)", R"("apiKey": "[REDACTED]", "n": 1)"},
        {"apostrophe-quoted value", "client_secret='s3 cr3t' tail", "client_secret='[REDACTED]' tail"},
        {"name inside a longer word", "my_refresh-token = r1,x", "my_refresh-token = [REDACTED],x"},
        {"value on the next line", "password:\n  hunter2\nrest", "password:\n  [REDACTED]\nrest"},
        {"unclosed quote falls back to words", "password=\"abc def", "password=[REDACTED]"},
        {"header names", "X-Auth-Key: k1} api-key = k2", "X-Auth-Key: [REDACTED]} api-key = [REDACTED]"},
        // The scheme's mask and the bearer token's overlap: one mask.
        {"authorization with bearer", "authorization: Bearer abc", "authorization: [REDACTED]"},
        {"authorization with basic credentials", "Authorization: Basic dXNlcjpwYXNz, next",
         "Authorization: [REDACTED] [REDACTED], next"},
        {"bearer in any case", "sent bEaReR\t\tabc.def\"x", "sent Bearer [REDACTED]\"x"},
        {"bearer after a no-break space", "Bearer\xC2\xA0secret1 end", "Bearer [REDACTED] end"},
        {"bearer without token", "Bearer , next", "Bearer , next"},
        {"web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x- end", "jwt [REDACTED JWT]- end"},
        {"web token inside a word stays", "xeyJa.b.c", "xeyJa.b.c"},
        {"amz parameter", "?X-Amz-Signature=abc&x=1", "?X-Amz-Signature=[REDACTED]&x=1"},
        {"token parameters", "GET /a?token=abc&ID_TOKEN=def&access_token=g x",
         "GET /a?token=[REDACTED]&ID_TOKEN=[REDACTED]&access_token=[REDACTED] x"},
        {"bare token", "refreshing with token=abc now", "refreshing with token=[REDACTED] now"},
        {"token parameter keeps the rest of the query", "?token=abc&page=2", "?token=[REDACTED]&page=2"},
        {"private key across lines",
         "key -----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY----- done",
         "key [REDACTED PRIVATE KEY] done"},
        {"two private keys",
         "-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY-----|-----BEGIN EC PRIVATE KEY-----\nb\n"
         "-----END EC PRIVATE KEY-----",
         "[REDACTED PRIVATE KEY]|[REDACTED PRIVATE KEY]"},
        {"private key cut short", "k -----BEGIN PRIVATE KEY-----\nMIIEvQ", "k [REDACTED PRIVATE KEY]"},
        {"certificates stay", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        {"lease and other tokens", "lease_token=abc lease: 30s leaseId=7 release=1.2",
         "lease_token=[REDACTED] lease: [REDACTED] leaseId=[REDACTED] release=1.2"},
        {"diagnostic bytes stay", "2026-01-05T09:14:03.120Z [I] DID F190 read: 01 AB 7F id=3",
         "2026-01-05T09:14:03.120Z [I] DID F190 read: 01 AB 7F id=3"},
        {"unclosed apostrophe before the next secret", "pwd:'; api_key: 'S1'", "pwd:[REDACTED]; api_key: '[REDACTED]'"},
        {"lone apostrophe before the next secret", "password=' api_key='S8'",
         "password=[REDACTED] api_key='[REDACTED]'"},
        {"lone double quote before the next secret", "token=\"; password: \"p2\"",
         "token=[REDACTED]; password: \"[REDACTED]\""},
        {"empty quoted value", "pwd:''; api_key: 'S1'", "pwd:'[REDACTED]'; api_key: '[REDACTED]'"},
        {"quoted value with a plain colon stays whole", "password='a b: c' tail", "password='[REDACTED]' tail"},
        {"a long name is read whole", "log password_of_the_previous_owner: abc",
         "log password_of_the_previous_owner: [REDACTED]"},
        {"an escaped line break ends the long name after it", "x\\nauthorization__: Basic abc",
         "x\\nauthorization__: [REDACTED] [REDACTED]"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

// A quote inside a quoted secret must not end the masking early and leave the rest in clear.
TEST(RedactDiagnosticText, masksQuotedSecretsWhateverQuotesTheyHold) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"escaped double quote", R"("password": "a\"bTAIL", "n": 1)", R"("password": "[REDACTED]", "n": 1)"},
        {"escaped apostrophe", R"(password='O\'Brien' next)", "password='[REDACTED]' next"},
        {"unescaped apostrophe inside", "password='O'Brien' next", "password='[REDACTED]' next"},
        {"text glued to the closing quote", "token='abc'TAIL next", "token='[REDACTED]' next"},
        {"glued text ends at a separator", R"({"secret": "a"b"c, "n": 1})", R"({"secret": "[REDACTED]", "n": 1})"},
        {"glued text ends at a closing brace", R"(x {"password":"a"TAIL})", R"(x {"password":"[REDACTED]"})"},
        {"escaped backslash before the closing quote", R"(password="a\\" next)", R"(password="[REDACTED]" next)"},
        {"three backslashes escape the quote", R"(password="a\\\"b" next)", R"(password="[REDACTED]" next)"},
        {"several escaped quotes", R"(api_key: "\"a\"\"b\"" tail)", R"(api_key: "[REDACTED]" tail)"},
        {"escaped quote of the other kind", R"(pwd='a\"b' c="d")", R"(pwd='[REDACTED]' c="d")"},
        {"other quote kind inside", R"(pwd="it's" next)", R"(pwd="[REDACTED]" next)"},
        {"escaped quote and no closing quote on the line", "password=\"a\\\"b\nnext line",
         "password=[REDACTED]\nnext line"},
        {"glued text before the next secret", "password='a'b token='c'd end",
         "password='[REDACTED]' token='[REDACTED]' end"},
        {"the next secret glued to the closing quote", R"(Cookie: " "refresh-token": "r1")",
         R"(Cookie: "[REDACTED]"refresh-token": "[REDACTED]")"},
        {"the next secret glued without quotes", "password='a'token='b'c", "password='[REDACTED]'token='[REDACTED]'"},
        {"multibyte text glued", "password='a'\xC3\xA9\xF0\x9F\x94\x91 end", "password='[REDACTED]' end"},
        {"a value that ends in a backslash has no closing quote", R"(certificate="C:\Program Files\certs\" next)",
         "certificate=[REDACTED]"},
        {"an unclosed quote takes the words after it", R"(secret: "abc def\" ghi)", "secret: [REDACTED]"},
        {"an unclosed quote stops at the next secret", R"(token="abc def password=x)",
         "token=[REDACTED] password=[REDACTED]"},
        {"quoted JSON whose secret holds a separator", R"(msg="{\"password\":\"a,b\"}")",
         R"(msg="{\"password\":[REDACTED]}")"},
        {"quoted JSON whose secret holds a blank", R"(log "{\"api_key\":\"k1 k2\",\"n\":1}")",
         R"(log "{\"api_key\":[REDACTED],\"n\":1}")"},
        {"quoted secret in quoted JSON", R"(log "{\"password\": \"a\\\"b\"}")", R"(log "{\"password\": [REDACTED]}")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

TEST(RedactDiagnosticText, keepsEveryByteOfLinesWithoutASecret) {
    const std::string lines[] = {
        R"(path "C:\dir\" opened, name='O'Brien' kept)",
        R"(said "a\"b"TAIL and 'x'y)",
        "DID F190 = \"WVW\\\\\" 'it''s' \\\" \\' ''",
        std::string("nul\0\"quoted\"\0'x'", 17),
        "\xF0\x9F\x94\x91 \"\xC3\xA9\\\"\" = '\\\\'",
        "2026-01-05T09:14:03.120Z [I] vin=WVWZZZ1JZXW000001 did=F190 read: 62 F1 90 57 56 57 5A",
        "GET https://bucket.example/scans/KLV-TEST-1/a.log?x-id=PutObject&vin=WVWZZZ1JZXW000001 200",
        "ssh://tech@host.example:22/srv and mail tech@workshop.example",
        "<Vehicle><Vin>WVWZZZ1JZXW000001</Vin><Did>F190</Did></Vehicle>",
        "tool --verbose --vin WVWZZZ1JZXW000001 -> ok",
        "said \xE2\x80\x9Chello\xE2\x80\x9D and `ls -l` and \xC2\xABja\xC2\xBB",
        "note=\"two\nlines\" kept, path /api/v1/vehicles/WVWZZZ1JZXW000001/status",
        "hex 0x1F 7F:00:AB C:\\Windows\\Temp\\ \"\" ''",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(redactDiagnosticText(line), line);
    }
}

TEST(RedactDiagnosticText, aValueThatIsASecretsNameIsExaminedAsAName) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"authorization after a one-word value", "authorization: a Authorization: Basic S1",
         "authorization: [REDACTED] Authorization: [REDACTED] [REDACTED]"},
        {"authorization as the value", "token: Authorization: Basic X", "token: Authorization: [REDACTED] [REDACTED]"},
        {"name on the next line", "api_key:\npassword: hunter2", "api_key:\npassword: [REDACTED]"},
        {"bearer before a name", "Bearer password=p1", "Bearer password=[REDACTED]"},
        {"a password's words stop at the next name", "password: a b token=t c",
         "password: [REDACTED] token=[REDACTED] c"},
        // A value masked by one rule may hold the trigger of another whose secret follows it.
        {"an option as an authorization's credentials", "Authorization: AWS4-HMAC-SHA256 --idToken S1 x",
         "Authorization: [REDACTED] [REDACTED] [REDACTED] x"},
        {"an option as a one-word value", "token: --password S1 x", "token: [REDACTED] [REDACTED] x"},
        {"an option as a bearer token", "Bearer --password S1 x", "Bearer [REDACTED] [REDACTED] x"},
        {"a name as a query parameter's value", "GET /a?token=idToken: S1 x", "GET /a?token=[REDACTED] [REDACTED] x"},
        {"a name as a secret path segment", "GET /tokens/idToken: S1 x", "GET /tokens/[REDACTED] [REDACTED] x"},
        {"a name glued inside a value", "token=x:api_key: S1 y", "token=[REDACTED] [REDACTED] y"},
        {"a quoted value opened inside a parameter", "/a?token=apiKey='S1 S2' x", "/a?token=[REDACTED] x"},
        {"an element opened inside a parameter", "/a?token=<password>S1 S2</password>",
         "/a?token=[REDACTED]</password>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

TEST(RedactDiagnosticText, masksEveryKindOfCredentialInFreeText) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"cookie", "Cookie: sid=s1; theme=dark\nnext", "Cookie: [REDACTED]\nnext"},
        {"set-cookie", "Set-Cookie: id=s2; Path=/; HttpOnly", "Set-Cookie: [REDACTED]"},
        {"sign-in challenge session", "Session: AYABeC1, next", "Session: [REDACTED], next"},
        {"session id stays", "session_id=KLV-SESSION-1", "session_id=KLV-SESSION-1"},
        {"query keys, signatures and codes", "/r?key=k1&sig=s1&code=c1&signature=s2&page=2",
         "/r?key=[REDACTED]&sig=[REDACTED]&code=[REDACTED]&signature=[REDACTED]&page=2"},
        {"voucher code", "voucherCode=ABCD-1234 sent", "voucherCode=[REDACTED] sent"},
        {"password claim signature", "PASSWORD_CLAIM_SIGNATURE: c2ln", "PASSWORD_CLAIM_SIGNATURE: [REDACTED]"},
        {"multi-word password", "password: correct horse battery; next", "password: [REDACTED]; next"},
        {"signature version 4 header",
         "Authorization: AWS4-HMAC-SHA256 Credential=AKID/20260105/eu-north-1/s3/aws4_request, "
         "SignedHeaders=host;x-amz-date, Signature=fe5f80f7",
         "Authorization: [REDACTED] Credential=[REDACTED], SignedHeaders=host;x-amz-date, Signature=[REDACTED]"},
        {"certificate", "certificate: MIIBkTCB+wIJ end", "certificate: [REDACTED] end"},
        {"certificate block", "certificate: -----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE----- end",
         "certificate: [REDACTED] end"},
        {"signature", "signature=abc", "signature=[REDACTED]"},
        {"proof inside a line", R"(sent {"proof":"p1"} ok)", R"(sent {"proof":"[REDACTED]"} ok)"},
        {"short password names", "passwd=p1 pwd=p2 privateKeyPem=k1",
         "passwd=[REDACTED] pwd=[REDACTED] privateKeyPem=[REDACTED]"},
        {"private key as a value", "private_key=-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- x",
         "private_key=[REDACTED] x"},
        {"bearer inside a value reaches past it", "token=xBearer abc", "token=[REDACTED]"},
        {"bearer as any value", "token: Bearer abc", "token: [REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

TEST(RedactDiagnosticText, masksWholeJsonDocumentsInTheirStringsAndSecretMembersKeepingEveryOtherByte) {
    // Servers may escape any character: the secret is found in the decoded string.
    const HeldSecret held("hunter2<>hunter2");
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"white space and key order", R"(  {"b": 1, "a": "password=abc", "Api-Key": {"x": 1}})",
         R"(  {"b": 1, "a": "password=[REDACTED]", "Api-Key": "[REDACTED]"})"},
        {"an array", R"([ {"idToken": "t"}, "Bearer q" ])", R"([ {"idToken": "[REDACTED]"}, "Bearer [REDACTED]" ])"},
        {"numbers and repeated keys without a secret", R"({"v":1.50,"big":123456789012345678901234567890,"k":1,"k":2})",
         R"({"v":1.50,"big":123456789012345678901234567890,"k":1,"k":2})"},
        {"repeated keys beside a secret", R"({"k":1,"k":2,"token":3})", R"({"k":1,"k":2,"token":"[REDACTED]"})"},
        {"a secret's name written with an escape", R"({"pass\u0077ord":[1,{"a":"b"}],"n":null})",
         R"({"pass\u0077ord":"[REDACTED]","n":null})"},
        {"a value's escapes masked whole", R"({"m":"token=\u00e9t\u00e9 ok","e":"a\"b"})",
         R"({"m":"token=[REDACTED] ok","e":"a\"b"})"},
        {"a quoted value's quotes stay escaped", R"({"m":"password=\"abc def\" next"})",
         R"({"m":"password=\"[REDACTED]\" next"})"},
        {"a held secret with escaped characters", R"({"m":"pw hunter2\u003c\u003ehunter2 ok"})",
         R"({"m":"pw [REDACTED] ok"})"},
        {"a multi-byte character beside a held secret", "{\"m\":\"\xC3\xA9hunter2<>hunter2\"}",
         "{\"m\":\"\xC3\xA9[REDACTED]\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string redacted = redactDiagnosticText(c.input);
        EXPECT_EQ(redacted, c.expected);
        EXPECT_TRUE(Json::accept(redacted)) << "still a document";
    }
    // Not JSON after all: the text rules apply.
    EXPECT_EQ(redactDiagnosticText("{not json password=abc"), "{not json password=[REDACTED]");
    EXPECT_EQ(redactDiagnosticText(std::string("[]\0 password=abc", 16)), std::string("[]\0 password=[REDACTED]", 23))
        << "a document ends at its last byte, not at a zero byte";
    // Nesting deeper than a reader takes is masked all the same.
    const std::string deep = std::string(5000, '[') + "\"password=abc\"" + std::string(5000, ']');
    EXPECT_THAT(redactDiagnosticText(deep), Not(HasSubstr("abc")));
}

TEST(RedactDiagnosticValue, redactsSecretKeysWhateverTheirSpelling) {
    Json value = Json::object();
    value["Api-Key"] = "x";
    value["nested"] = Json{{"password", Json{{"a", 1}}}, {"keep", "ok"}};
    value["n"] = std::numeric_limits<double>::quiet_NaN();
    value["inf"] = -std::numeric_limits<double>::infinity();
    value["list"] = Json::array({"Bearer t", 1.5, true, nullptr});
    const Json redacted = redactDiagnosticValue(value);
    EXPECT_EQ(redacted.dump(), R"({"Api-Key":"[REDACTED]","nested":{"password":"[REDACTED]","keep":"ok"},"n":null,)"
                               R"("inf":null,"list":["Bearer [REDACTED]",1.5,true,null]})");

    const char* secretKeys[] = {"Authorization",
                                "Proxy-Authorization",
                                "api_key",
                                "X-Auth-Key",
                                "secret-access-key",
                                "idToken",
                                "lease_token",
                                "leaseId",
                                "AccessKeyId",
                                "client_secret",
                                "sessionToken",
                                "privateKeyPassword",
                                "apiToken",
                                "PASSWORD_HINT",
                                "certificate",
                                "certificateDer",
                                "proof",
                                "signature",
                                "certificates",
                                "leafCertificate",
                                "clientCertificate",
                                "proofs",
                                "proofHex",
                                "signatures",
                                "signatureB64",
                                "privateKeyPem",
                                "cert",
                                "credentials",
                                "passwd",
                                "pwd",
                                "cookie",
                                "set-cookie",
                                "x-api-key",
                                "Session",
                                "voucherCode"};
    for (const char* key : secretKeys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(redactDiagnosticValue(Json{{key, Json::array({1, 2})}})[key], "[REDACTED]");
    }
    const char* plainKeys[] = {"vin",
                               "release_notes",
                               "releaseDate",
                               "keyboard",
                               "did",
                               "vehicleCertificatePolicy",
                               "certificateSha256",
                               "session_id",
                               "mercedesCompanyAuthorization",
                               "responseCode",
                               "decoder"};
    for (const char* key : plainKeys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(redactDiagnosticValue(Json{{key, "v"}})[key], "v");
    }
}

TEST(RedactDiagnosticValue, keysThatRedactAlikeStayDistinctMembersNumberedInOrder) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // A key holding "token" is a secret's name as well, so its value goes too.
        {"two token keys", R"j({"token=first":1,"token=second":2})j",
         R"j({"token=[REDACTED]":"[REDACTED]","token=[REDACTED] (2)":"[REDACTED]"})j"},
        {"three bearer keys", R"j({"Bearer abc":1,"Bearer def":2,"Bearer ghi":3})j",
         R"j({"Bearer [REDACTED]":1,"Bearer [REDACTED] (2)":2,"Bearer [REDACTED] (3)":3})j"},
        {"an unchanged key first", R"j({"Bearer [REDACTED]":1,"Bearer x":2})j",
         R"j({"Bearer [REDACTED]":1,"Bearer [REDACTED] (2)":2})j"},
        {"a number already taken", R"j({"Bearer a":1,"Bearer b":2,"Bearer [REDACTED] (2)":3})j",
         R"j({"Bearer [REDACTED]":1,"Bearer [REDACTED] (2)":2,"Bearer [REDACTED] (2) (2)":3})j"},
        {"nested, each object on its own",
         R"j({"a":{"Bearer 1":1,"Bearer 2":{"Bearer 3":3,"Bearer 4":4}},"Bearer 5":5})j",
         R"j({"a":{"Bearer [REDACTED]":1,"Bearer [REDACTED] (2)":{"Bearer [REDACTED]":3,"Bearer [REDACTED] (2)":4}},)j"
         R"j("Bearer [REDACTED]":5})j"},
        {"distinct keys stay as they are", R"j({"Bearer a":1,"b":2})j", R"j({"Bearer [REDACTED]":1,"b":2})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json input = Json::parse(c.input);
        EXPECT_EQ(diagnosticJson(input), c.expected);
        EXPECT_EQ(redactDiagnosticValue(input).dump(), c.expected);
        CaptureJsonCache cache;
        EXPECT_EQ(cache.dump(input), c.expected);
        EXPECT_EQ(cache.dump(input), c.expected) << "written again from the kept pieces";
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected) << "a JSON document in text";
    }
}

TEST(DiagnosticJson, isCompactAndSurvivesBytesThatAreNotUtf8) {
    EXPECT_EQ(diagnosticJson(Json{{"a", 1}, {"token", "t"}}), R"({"a":1,"token":"[REDACTED]"})");
    EXPECT_NO_THROW(diagnosticJson(Json{{"raw", std::string("\xFF\xFE")}}));
}

TEST(RedactDiagnosticText, staysLinearOnHostileInput) {
    // Each of these made a backtracking or rescanning matcher quadratic; at a megabyte that
    // would not finish within the test's time limit.
    const std::string pieces[] = {"eyJ-",
                                  "?x-amz-a?",
                                  "password=\"a ",
                                  "-----BEGIN PRIVATE KEY-----",
                                  "-----BEGIN ",
                                  "bearer ",
                                  "password   ",
                                  "a@b.",
                                  ":",
                                  "password=?token=",
                                  "token=bearer ",
                                  "Cookie: a ",
                                  "password: a ",
                                  "a=-----BEGIN ",
                                  "x\\n",
                                  "password=\"\\\"",
                                  "password=''",
                                  "token='a'b\\'",
                                  "--password --token ",
                                  "/token/a/password/",
                                  "<password>a<password>",
                                  "//u:p@//u:",
                                  "@",
                                  "password=\xE2\x80\x9C"
                                  "a ",
                                  "token=`a ",
                                  "password=\\\\\\\"a \\\" ",
                                  "password=\"a\n"};
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece);
        std::string text;
        while (text.size() < 1'000'000) {
            text += piece;
        }
        const std::string redacted = redactDiagnosticText(text);
        EXPECT_FALSE(redacted.empty());
        EXPECT_FALSE(replaceEmailAddresses(text, "[account]").empty());
    }
}

TEST(ReplaceEmailAddresses, replacesEveryAddress) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"user a.b+c@example.co.uk wrote", "user [account] wrote"},
        {"x@y and me@host.c stay", "x@y and me@host.c stay"},
        {"{\"entry\":\"ops@kelvara.example, two@x.io.\"}", "{\"entry\":\"[account], [account].\"}"},
        {"a@b@c.com", "a@[account]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(replaceEmailAddresses(c.input, "[account]"), c.expected);
    }
}

// Forms in which a secret reaches a log line beside the name-and-value ones: escaped quotes at
// every depth of JSON quoted in text, quotes of other kinds, URLs, command lines, key blocks,
// path segments, elements, and a value of several words that runs into the next secret's name.
TEST(RedactDiagnosticText, masksSecretsInEveryFormTheyTakeInALine) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"escaped quote inside JSON quoted in text", R"(payload: "{\"token\": \"S1\\\" S2\"}")",
         R"(payload: "{\"token\": [REDACTED]}")"},
        {"JSON quoted in JSON quoted in text", R"(log "{\"data\":\"{\\\"password\\\":\\\"S1 S2\\\"}\"}")",
         R"(log "{\"data\":\"{\\\"password\\\":[REDACTED]}\"}")"},
        {"escaped quote at the second depth", R"(log "{\\\"api_key\\\": \\\"S1\\\\\\\" S2\\\"}")",
         R"(log "{\\\"api_key\\\": [REDACTED]}")"},
        {"quoted value over two lines", "password=\"S1\nS2\" next", "password=\"[REDACTED]\" next"},
        {"backticks", "token: `S1 S2` next", "token: `[REDACTED]` next"},
        {"typographic double quotes", "password=\xE2\x80\x9CS1 S2\xE2\x80\x9D next",
         "password=\xE2\x80\x9C[REDACTED]\xE2\x80\x9D next"},
        {"low and high quotes", "secret: \xE2\x80\x9ES1 S2\xE2\x80\x9C next",
         "secret: \xE2\x80\x9E[REDACTED]\xE2\x80\x9C next"},
        {"typographic single quotes", "api_key=\xE2\x80\x98S1 S2\xE2\x80\x99 next",
         "api_key=\xE2\x80\x98[REDACTED]\xE2\x80\x99 next"},
        {"guillemets", "token=\xC2\xABS1 S2\xC2\xBB next", "token=\xC2\xAB[REDACTED]\xC2\xBB next"},
        {"password in a URL's user part", "GET https://tech:S1pw@host.example/a?x=1 ok",
         "GET https://tech:[REDACTED]@host.example/a?x=1 ok"},
        {"password with a colon in a URL", "proxy=http://u:a:b@proxy:3128/", "proxy=http://u:[REDACTED]@proxy:3128/"},
        {"command-line password", "ran tool --password S1 --verbose", "ran tool --password [REDACTED] --verbose"},
        {"command-line token, quoted", "ran tool --token 'S1 S2' next", "ran tool --token '[REDACTED]' next"},
        {"command-line option with an equals sign", "tool --api-key=S1 x", "tool --api-key=[REDACTED] x"},
        {"PGP private key block",
         "key -----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n=AbCd\n-----END PGP PRIVATE KEY BLOCK----- done",
         "key [REDACTED PRIVATE KEY] done"},
        {"token as a path segment", "GET /v1/tokens/S1/refresh HTTP/1.1", "GET /v1/tokens/[REDACTED]/refresh HTTP/1.1"},
        {"password reset path", "POST /reset-password/S1?lang=de", "POST /reset-password/[REDACTED]?lang=de"},
        {"XML element", "<Credentials><SessionToken>S1 S2</SessionToken><Expiration>2026</Expiration>",
         "<Credentials><SessionToken>[REDACTED]</SessionToken><Expiration>2026</Expiration>"},
        {"XML password", "<user><password>S1</password></user>", "<user><password>[REDACTED]</password></user>"},
        {"multi-word password before a secret's JSON name", R"(password=x data={"refresh_token":"a;QQQ"})",
         R"(password=[REDACTED] data={"refresh_token":"[REDACTED]"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

// The value ends where its form ends: at the closing quote, or at the next parameter of a query.
TEST(RedactDiagnosticText, removesOnlyTheSecret) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"VIN glued with a bar", R"(token="S"|vin=WVWZZZ1JZXW000001)", R"(token="[REDACTED]"|vin=WVWZZZ1JZXW000001)"},
        {"VIN glued with an ampersand", "token='S'&vin=WVWZZZ1JZXW000001", "token='[REDACTED]'&vin=WVWZZZ1JZXW000001"},
        {"DID glued with a plus", R"(api_key="S"+F190)", R"(api_key="[REDACTED]"+F190)"},
        {"glued closing bracket", R"([password="S"])", R"([password="[REDACTED]"])"},
        {"glued closing parenthesis", "(secret='S')", "(secret='[REDACTED]')"},
        {"a quote of the other kind glued", R"(password='S'"WVWZZZ1JZXW000001")",
         R"(password='[REDACTED]'"WVWZZZ1JZXW000001")"},
        {"a name glued", R"(token="S"vin=WVWZZZ1JZXW000001)", R"(token="[REDACTED]"vin=WVWZZZ1JZXW000001)"},
        {"refresh token parameter", "GET /a?refresh_token=S&vin=WVWZZZ1JZXW000001 x",
         "GET /a?refresh_token=[REDACTED]&vin=WVWZZZ1JZXW000001 x"},
        {"api key parameter", "/a?apikey=S&did=F190", "/a?apikey=[REDACTED]&did=F190"},
        {"client secret parameter", "/a?x=1&client_secret=S&vin=WVWZZZ1JZXW000001",
         "/a?x=1&client_secret=[REDACTED]&vin=WVWZZZ1JZXW000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

// Every rule and the held secrets' search mask stretches of the original text; those that overlap
// or touch are one mask, and the text is written once around them.
TEST(RedactDiagnosticText, mergesTheMasksOfEveryRuleAndHeldSecretAndWritesTheTextOnce) {
    const std::vector<HeldSecret> held = holdSecrets(
        {"tok_9f8e3210p@ss w\"ord\\x", "Sx7hunter2Q", "hunter2hunter2", "KLVNAME55Q-x9", "ab,cdefgh12"});
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a held secret holding the end of a URL's password", R"(https://u:tok_9f8e3210p@ss w"ord\x@host/ tail)",
         "https://u:[REDACTED]@host/ tail"},
        {"a URL's password alone", "see https://user:pw1@host/x and https://host/@a",
         "see https://user:[REDACTED]@host/x and https://host/@a"},
        {"a held secret in an amz parameter without a value", "/a?x-amz-Sx7hunter2Q", "/a?x-amz-[REDACTED]"},
        {"rules after an amz parameter without a value", "?x-amz-checksum-mode,password:hunter2hunter2,next",
         "?x-amz-checksum-mode,password:[REDACTED],next"},
        {"a held secret in an option's name, its value masked first", "--KLVNAME55Q-x9_password value tail",
         "--[REDACTED]_password [REDACTED] tail"},
        {"a held secret and a rule starting at one place", "token=hunter2hunter2,x", "token=[REDACTED],x"},
        {"a held secret reaching past a rule's mask", "token=xxab,cdefgh12 tail", "token=[REDACTED] tail"},
        {"a rule's mask inside a held secret", "x tok_9f8e3210p@ss w\"ord\\x y", "x [REDACTED] y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

// Searches that most texts never match look ahead a stretch at a time; what they find must not
// depend on where a stretch ends.
// A secret's name is read back from its separator, or forward from an option's dashes, 16 bytes
// at a time and then further: every rule must read a name of any length, and read it whole.
TEST(RedactDiagnosticText, readsASecretsNameOfAnyLength) {
    struct Form {
        const char* before;
        const char* after;
        const char* expectedAfter;
    };
    const Form forms[] = {
        {"key ", "=S1 end", "=[REDACTED] end"},   {"key \"", "\": \"S1\" end", "\": \"[REDACTED]\" end"},
        {"run --", " S1 end", " [REDACTED] end"}, {"GET /", "/S1/next", "/[REDACTED]/next"},
        {"<", ">S1</x>", ">[REDACTED]</x>"},
    };
    for (const Form& form : forms) {
        // Names of 6 to 206 characters: about the 16 bytes read at once, and the 64 once read at most.
        for (const std::size_t length : {0U, 9U, 10U, 11U, 12U, 30U, 57U, 58U, 59U, 200U}) {
            const std::string name = std::string(length, length % 2 ? 'x' : '9') + "_token";
            SCOPED_TRACE(std::string(form.before) + name + form.after);
            EXPECT_EQ(redactDiagnosticText(form.before + name + form.after),
                      std::string(form.before) + name + form.expectedAfter);
        }
    }
}

TEST(RedactDiagnosticText, findsWhatStandsWhereverALookAheadEnds) {
    const std::string held = "Hq7-vT2;pW9x";
    const HeldSecret hold(held);
    for (std::size_t offset = 16 * 1024 - 24; offset < 16 * 1024 + 8; ++offset) {
        SCOPED_TRACE(offset);
        const std::string filler(offset, 'a');
        EXPECT_EQ(redactDiagnosticText(filler + " " + held + " end"), filler + " [REDACTED] end");
        EXPECT_EQ(redactDiagnosticText(filler + " --password S1 end"), filler + " --password [REDACTED] end");
        EXPECT_EQ(redactDiagnosticText(filler + " /tokens/S1 end"), filler + " /tokens/[REDACTED] end");
    }
}

// A rule may mask a value that stands after text it leaves in clear; a held secret inside that
// text is found by the walk later, and is masked all the same. The secret is made of a name's
// characters, so that it can stand inside one.
TEST(RedactDiagnosticText, masksAHeldSecretInTextARuleLeavesBeforeItsValue) {
    const std::string held = "Hq7-vT2-pW9x";
    const HeldSecret hold(held);
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"run --" + held + "_password S1 end", "run --[REDACTED]_password [REDACTED] end"},
        {"run --" + held + "-token=S1 end", "run --[REDACTED]-token=[REDACTED] end"},
        {"/a?x-amz-" + held + "=S1&b=2", "/a?x-amz-[REDACTED]=[REDACTED]&b=2"},
        {"x /" + held + "_tokens/S1/ end", "x /[REDACTED]_tokens/[REDACTED]/ end"},
        {"<" + held + "_secret>S1</x>", "<[REDACTED]_secret>[REDACTED]</x>"},
        {"https://" + held + ":pw@host/", "https://[REDACTED]:[REDACTED]@host/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redactDiagnosticText(c.input), c.expected);
    }
}

// The triggers are screened 64 bytes at a time, reading a few bytes past each place, and the end
// of a text is screened in a padded copy; what is found must not depend on where either falls.
TEST(RedactDiagnosticText, findsEveryTriggerWhereverAScreenedBlockEnds) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"password=S1", "password=[REDACTED]"},
        {"?token=S1", "?token=[REDACTED]"},
        {"Bearer abc", "Bearer [REDACTED]"},
        {"eyJa.eyJb.c", "[REDACTED JWT]"},
        {"--password S1", "--password [REDACTED]"},
        {"/tokens/S1", "/tokens/[REDACTED]"},
        {"-----BEGIN PRIVATE KEY-----\nM\n-----END PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
        // A value ends at white space of every kind, which is looked for 16 bytes at a time
        // where 16 remain.
        {"?token=S1\tx 0123456789abcdef", "?token=[REDACTED]\tx 0123456789abcdef"},
        {"?token=S1\\nx 0123456789abcdef", "?token=[REDACTED]\\nx 0123456789abcdef"},
        {"?token=S1\xC2\xA0x 0123456789abcdef", "?token=[REDACTED]\xC2\xA0x 0123456789abcdef"},
        {"?token=S1\xE2\x80\x83x 0123456789abcdef", "?token=[REDACTED]\xE2\x80\x83x 0123456789abcdef"},
        {"?token=S1\xE3\x80\x80x 0123456789abcdef", "?token=[REDACTED]\xE3\x80\x80x 0123456789abcdef"},
        {"?token=S1\xC2\xABx\xE2\x80\x9Cy\\z 0123456789abcdef", "?token=[REDACTED] 0123456789abcdef"},
    };
    for (const auto& c : cases) {
        for (std::size_t offset = 0; offset < 140; ++offset) {
            SCOPED_TRACE(std::string(c.input) + " after " + std::to_string(offset));
            const std::string filler(offset, offset % 2 ? 'a' : '0');
            EXPECT_EQ(redactDiagnosticText(filler + " " + c.input), filler + " " + c.expected);
            EXPECT_EQ(redactDiagnosticText(filler + " " + c.input + "\nnext"), filler + " " + c.expected + "\nnext");
        }
    }
}
