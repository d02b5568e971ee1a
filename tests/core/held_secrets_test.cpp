/*
 * Tests holding secrets for redaction and searching text for them. Each live HeldSecret adds its
 * value to a shared set, and copies of a hold count as one, so a value stays in the set until the
 * last hold of it is gone. heldSecretSearch gives a search over that set, and the generation
 * counter goes up only when a new value enters it. HeldSecretSearch finds a secret as it is and in
 * its JSON-escaped, percent-encoded, Base64 and hexadecimal forms. Its results are compared with a
 * plain search of its patterns over random texts built from the test seed.
 */
#include "core/held_secrets.h"
#include "kit/test_seed.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kelvara;

namespace {

/// Whether the secrets held now are found in `text`, anywhere.
bool heldSecretIn(const std::string& text) {
    // When nothing is held the search may be empty, and then no text counts as containing a
    // secret.
    const auto search = heldSecretSearch();
    return search && search->find(text, 0).start != HeldSecretSearch::npos;
}

std::string base64(const std::string& bytes, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return QByteArray::fromStdString(bytes).toBase64(options).toStdString();
}

/// What `HeldSecretSearch::find` answers, by looking for every form at every place.
HeldSecretSearch::Match plainFind(const HeldSecretSearch& search, std::string_view text, std::size_t from,
                                  std::size_t before) {
    // This is the reference for find: it takes the earliest start of any pattern inside the
    // stretch from `from` to `before`, and among patterns that start at the same place the longest
    // one.
    HeldSecretSearch::Match best;
    for (const std::string& form : search.patterns()) {
        const std::size_t at = text.find(form, from);
        if (at < before && (at < best.start || (at == best.start && form.size() > best.size))) {
            best = {at, form.size()};
        }
    }
    return best;
}

std::string randomText(std::mt19937& random, std::size_t size, const std::string& alphabet) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += alphabet[random() % alphabet.size()];
    }
    return text;
}

/// `text` with a form, or a part of one, written over it at its start, its end or anywhere.
void plantForm(std::mt19937& random, std::string& text, const std::string& form) {
    std::string piece = form;
    // One time in three only a part of the form is planted, starting at a random offset and at
    // least one character long, so that partial matches must not be reported.
    if (random() % 3 == 0) {
        const std::size_t start = random() % piece.size();
        piece = piece.substr(start, 1 + random() % (piece.size() - start));
    }
    // The second place puts the piece at the end, or at 0 if the piece is longer than the text.
    // The third place can be text.size(), in which case resize pads the text so the piece fits.
    const std::size_t places[] = {0, text.size() - std::min(text.size(), piece.size()), random() % (text.size() + 1)};
    const std::size_t at = places[random() % 3];
    // Padding with '.' lets a piece placed past the end still fit; for a text of 3 characters and
    // a piece of 5 placed at 3, the text grows to 8.
    text.resize(std::max(text.size(), at + piece.size()), '.');
    text.replace(at, piece.size(), piece);
}

} // namespace

TEST(HeldSecret, isHeldWhileAnyCopyOfItsHoldLives) {
    const std::string secret = "Hq7-vT2;pW9x";
    std::optional<HeldSecret> copy;
    {
        const HeldSecret hold(secret);
        EXPECT_TRUE(hold.holds());
        EXPECT_TRUE(heldSecretIn("sent " + secret + " now"));
        // The copy is taken inside the scope, so it outlives the original hold.
        copy = hold;
    }
    EXPECT_TRUE(heldSecretIn("sent " + secret + " now")) << "the copy still holds it";
    copy.reset();
    EXPECT_FALSE(heldSecretIn("sent " + secret + " now"));
}

TEST(HeldSecret, aTextShorterThanTheMinimumIsNotHeld) {
    // A value one character below kHeldSecretMinimumSize is neither held nor found, and a value of
    // exactly that size is held.
    const HeldSecret shorter(std::string(kHeldSecretMinimumSize - 1, 'k'));
    EXPECT_FALSE(shorter.holds());
    EXPECT_FALSE(heldSecretIn(std::string(kHeldSecretMinimumSize - 1, 'k')));
    const HeldSecret shortest(std::string(kHeldSecretMinimumSize, 'k'));
    EXPECT_TRUE(shortest.holds());
}

TEST(HeldSecret, twoHoldsOfOneValueDropItOnlyWithTheLast) {
    const std::string secret = "same-secret-value";
    auto first = std::make_unique<HeldSecret>(secret);
    const HeldSecret second(secret);
    // Dropping one of two independent holds of the same value must not remove it, because the
    // second hold still needs it redacted.
    first.reset();
    EXPECT_TRUE(heldSecretIn(secret));
}

TEST(HeldSecretSearch, findsEveryFormOfASecretAtItsPlace) {
    // The secret has 18 bytes and holds a quote and a backslash, which JSON escapes, characters
    // that percent-encoding encodes, and a two-byte UTF-8 character.
    const std::string secret = "p\"a\\ss w/rd+9=?&\xC3\xA9";
    const HeldSecretSearch search({secret});
    const std::string json = R"(p\"a\\ss w/rd+9=?&)"
                             "\xC3\xA9";
    const std::string twiceJson = R"(p\\\"a\\\\ss w/rd+9=?&)"
                                  "\xC3\xA9";
    const std::string percent = "p%22a%5Css%20w%2Frd%2B9%3D%3F%26%C3%A9";
    struct Case {
        const char* name;
        std::string text;
        std::string form; ///< the part of `text` that only the secret decides
    };
    const std::string inBase64AtOne = base64("x" + secret + "y");
    const std::string inBase64AtTwo = base64("u:" + secret);
    const std::string inBase64UrlAtTwo = base64("u:" + secret, QByteArray::Base64UrlEncoding);
    // The expected part keeps only the Base64 characters made entirely from the secret's bits. For
    // example, at offset 1 there are 19 bytes before the "y", which fill 25 whole characters; the
    // first 2 characters also carry the "x", which leaves 23 characters starting at position 2.
    const Case cases[] = {
        {"as it is", "a " + secret + " b", secret},
        {"JSON-escaped", R"({"entry":")" + json + R"("})", json},
        {"JSON-escaped twice", R"({"entry":"{\"x\":\")" + twiceJson + R"(\"}"})", twiceJson},
        {"percent-encoded", "/a?c=" + percent + "&d=1", percent},
        {"Base64 at offset 0", "Basic " + base64(secret), base64(secret).substr(0, 8 * secret.size() / 6)},
        // One byte before the secret: its first two characters mix that byte's bits with the secret's.
        {"Base64 at offset 1", "b64 " + inBase64AtOne, inBase64AtOne.substr(2, (8 * (secret.size() + 1)) / 6 - 2)},
        {"Base64 at offset 2", "Basic " + inBase64AtTwo, inBase64AtTwo.substr(3, (8 * (secret.size() + 2)) / 6 - 3)},
        {"Base64url at offset 0", "t=" + base64(secret, QByteArray::Base64UrlEncoding),
         base64(secret, QByteArray::Base64UrlEncoding).substr(0, 8 * secret.size() / 6)},
        {"Base64url at offset 2", "t=" + inBase64UrlAtTwo,
         inBase64UrlAtTwo.substr(3, (8 * (secret.size() + 2)) / 6 - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = search.find(c.text, 0);
        ASSERT_NE(match.start, HeldSecretSearch::npos);
        EXPECT_EQ(c.text.substr(match.start, match.size), c.form);
    }
}

// A controller's answer that carries a secret's bytes is logged and recorded as hexadecimal pairs.
TEST(HeldSecretSearch, findsTheHexFormsThatLogsAndRecordsWriteBytesIn) {
    // Each hexadecimal case must match exactly the secret's bytes and no more, even when the pairs
    // are surrounded by other pairs in the same spacing.
    const std::string secret = "Pw\x01\xFE-k9Z";
    const HeldSecretSearch search({secret});
    struct Case {
        const char* name;
        std::string text;
        std::string form;
    };
    const Case cases[] = {
        {"pairs, lower case", "proof=507701fe2d6b395a;", "507701fe2d6b395a"},
        {"pairs, upper case", "proof=507701FE2D6B395A;", "507701FE2D6B395A"},
        {"spaced upper-case pairs in a reply", "RX 62 F1 90 50 77 01 FE 2D 6B 39 5A 0A", "50 77 01 FE 2D 6B 39 5A"},
        {"spaced lower-case pairs", "data: 50 77 01 fe 2d 6b 39 5a", "50 77 01 fe 2d 6b 39 5a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = search.find(c.text, 0);
        ASSERT_NE(match.start, HeldSecretSearch::npos);
        EXPECT_EQ(c.text.substr(match.start, match.size), c.form);
    }
}

TEST(HeldSecret, aSecretNotHeldBeforeCountsAsANewGeneration) {
    const std::uint64_t before = heldSecretGeneration();
    const HeldSecret first("generation-secret-1");
    const std::uint64_t afterFirst = heldSecretGeneration();
    EXPECT_GT(afterFirst, before);
    const HeldSecret again("generation-secret-1");
    // The second hold of the same value adds nothing new, so the counter does not move.
    EXPECT_EQ(heldSecretGeneration(), afterFirst) << "held already: texts redacted since hide it";
    const HeldSecret shorter("short");
    EXPECT_EQ(heldSecretGeneration(), afterFirst) << "nothing held";
}

TEST(HeldSecretSearch, findsTheEarliestOccurrenceAndTheLongestOfThoseStartingThere) {
    // The two forms that start with abcdefgh overlap, so the search has to choose the longest
    // match at one place.
    const HeldSecretSearch search({"abcdefgh12", "abcdefgh1234", "zzzzzzzzzz"});
    const std::string text = "..zzzzzzzzzz..abcdefgh1234..abcdefgh12";
    auto match = search.find(text, 0);
    EXPECT_EQ(match.start, 2u);
    EXPECT_EQ(match.size, 10u);
    // Each search continues after the previous match; at 14 both abcdefgh forms start, and the
    // longer one is returned.
    match = search.find(text, match.start + match.size);
    EXPECT_EQ(text.substr(match.start, match.size), "abcdefgh1234");
    match = search.find(text, match.start + match.size);
    EXPECT_EQ(text.substr(match.start, match.size), "abcdefgh12");
    // A start one past the last match skips it, and nothing comes after it.
    EXPECT_EQ(search.find(text, match.start + 1).start, HeldSecretSearch::npos);
    // At every place and at the very end of the text.
    for (std::size_t offset = 0; offset < 40; ++offset) {
        const std::string shifted = std::string(offset, '.') + "abcdefgh12";
        EXPECT_EQ(search.find(shifted, 0).start, offset) << offset;
    }
}

// A form that opens with blanks and digits is looked up by a window further in than the step:
// a shorter form that starts there or later, inside it, is sampled first.
TEST(HeldSecretSearch, findsAFormLookedUpByALaterWindowBeforeTheFormsInsideIt) {
    // The string has 18 characters, and both shorter forms occur inside it from its first
    // character; the longer form must still win at every shift from 0 to 11.
    const std::string longer = "0 0 0 0 0 0 QRSTUV";
    const HeldSecretSearch search({longer, "0 0 0 0 ", " 0 0 0 0"});
    for (std::size_t offset = 0; offset < 12; ++offset) {
        const std::string text = std::string(offset, '.') + longer + "..";
        const auto match = search.find(text, 0);
        EXPECT_EQ(match.start, offset) << offset;
        EXPECT_EQ(match.size, longer.size()) << offset;
    }
}

TEST(HeldSecretSearch, ordinaryTextWithoutTheSecretHasNoMatch) {
    const HeldSecretSearch search({"Hq7-vT2;pW9x"});
    // The two partial lines are the secret with its last or its first character removed, so
    // neither may count as a match.
    const std::string lines[] = {"", "short", "Hq7-vT2;pW9", "q7-vT2;pW9x", "2026-01-05T09:14:03.120Z [I] 62 F1 90"};
    for (const auto& line : lines) {
        EXPECT_EQ(search.find(line, 0).start, HeldSecretSearch::npos) << line;
    }
    // A start past the end of the text reads nothing of it, whatever the stretch's end.
    EXPECT_EQ(search.find("ab", 5, 100).start, HeldSecretSearch::npos);
    // A start of 13 lies past the end of the 12-character text, even though the text is exactly
    // the secret.
    EXPECT_EQ(search.find("Hq7-vT2;pW9x", 13).start, HeldSecretSearch::npos);
}

// The screen only chooses the places that are confirmed: whatever windows its hashes share, every
// occurrence that a plain search of the forms finds is found, at its place and with its size.
TEST(HeldSecretSearch, findsWhatAPlainSearchOfItsFormsFinds) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::string alphabet;
    };
    const std::string base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // The sizes are chosen to test the shortest secrets, many secrets at once, secrets far longer
    // than the sampling step, and alphabets where forms start with blanks and digits.
    const Case cases[] = {
        {"the shortest secrets, of two letters", {8, 8, 9}, "ab"},
        {"characters that are escaped and encoded", {8, 11, 30}, "aA0%\\\" =/+:"},
        {"many secrets, whose windows share screen bytes", std::vector<std::size_t>(60, 12), base64Alphabet},
        {"long secrets, sampled sixteen places apart", {300, 2000}, base64Alphabet},
        // Looked up by their most distinctive windows, some further in than the step.
        {"hexadecimal pairs and blanks", {8, 10, 13}, "0123456789ABCDEFabcdef "},
    };
    std::mt19937 random(test::testSeed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> secrets;
        for (const std::size_t size : c.sizes) {
            secrets.push_back(randomText(random, size, c.alphabet));
        }
        const HeldSecretSearch search(secrets);
        for (int t = 0; t < 300; ++t) {
            // Some texts are shorter than a window.
            std::string text = randomText(random, t % 10 == 0 ? random() % 6 : random() % 600, c.alphabet);
            for (int planted = 0; planted < 3; ++planted) {
                plantForm(random, text, search.patterns()[random() % search.patterns().size()]);
            }
            for (int q = 0; q < 4; ++q) {
                // The first query searches the whole text; the others start anywhere up to one
                // past the end and may end before their start or past the text, and find must
                // agree with plainFind in every case.
                const std::size_t from = q == 0 ? 0 : random() % (text.size() + 2);
                const std::size_t before = q < 2 ? text.size() : from + random() % (text.size() + 2);
                const auto found = search.find(text, from, before);
                const auto expected = plainFind(search, text, from, before);
                ASSERT_EQ(found.start, expected.start) << text << " from " << from << " before " << before;
                ASSERT_EQ(found.size, expected.size) << text << " from " << from << " before " << before;
            }
        }
    }
}

// Secrets come and go on other threads (a token refresh on the thread pool) while texts are redacted.
TEST(HeldSecret, holdsAndDropsFromManyThreadsWhileOthersSearch) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of the 4 threads holds 200 distinct values one after another and checks each value
        // while it is held.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const HeldSecret hold("thread-" + std::to_string(t) + "-secret-" + std::to_string(i));
                EXPECT_TRUE(heldSecretIn("x thread-" + std::to_string(t) + "-secret-" + std::to_string(i) + " y"));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After all threads have joined, every hold has been destroyed, so the last value of thread 0
    // must no longer be held.
    EXPECT_FALSE(heldSecretIn("thread-0-secret-199"));
}
