// Redaction of arbitrary log text and JSON, and its promise: a secret planted in any of its forms
// between arbitrary text never survives, whatever stands around it.

#include "core/error.h"
#include "core/held_secrets.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "journal/capture_json_cache.h"
#include "journal/diagnostic_redaction.h"
#include "journal/diagnostic_redaction_detail.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kMarker = "KLVMARK42Z";

/// A secret the program holds, found by its value whatever stands around it.
constexpr const char* kHeld = "KLVHELD77Q+s/3=cr";
/// One made of a name's characters, so that it can stand inside a secret's name.
constexpr const char* kHeldInName = "KLVNAME55Q-x9";

const char* const kNames[] = {
    "password",      "new_password",  "Api-Key",     "x-api-key",   "client_secret",
    "idToken",       "refresh-token", "lease_token", "lease",       "PASSWORD_CLAIM_SIGNATURE",
    "privateKeyPem", "passwd",        "pwd",         "certificate", "proofHex",
    "signature",     "credentials",   "Cookie",      "Set-Cookie",  "Session",
    "voucherCode",   "Authorization",
};

std::string planted(int form, const std::string& name) {
    const std::string m = kMarker;
    switch (form) {
    case 0:
        return name + "=" + m;
    case 1:
        return name + ": " + m;
    case 2:
        return "\"" + name + "\": \"" + m + "\"";
    case 3:
        return "'" + name + "'='" + m + "'";
    case 4:
        return name + ":\n  " + m;
    case 5:
        return "Bearer " + m;
    case 6:
        return "eyJhbGciOiJIUzI1NiJ9.eyJ" + m + ".c2ln";
    case 7:
        return "?token=" + m;
    case 8:
        return "&X-Amz-Signature=" + m;
    case 9:
        return "-----BEGIN PRIVATE KEY-----\n" + m + "\n-----END PRIVATE KEY-----";
    case 10:
        return name + ": '" + m + "'";
    case 11:
        return name + "=\"" + m + "\"";
    case 12:
        return name + "='a'" + m + "'"; // a quote inside a value that was quoted without escaping it
    case 13:
        return "\"" + name + "\": \"a\\\"" + m + "\""; // an escaped quote inside the value
    case 14:
        return name + "=\"a\\\\\"" + m; // text glued to the closing quote
    case 15:
        return name + "=\"a\n" + m + "\""; // a quoted value over a line break
    case 16:
        return name + ": `" + m + "`";
    case 17:
        return name + "=\xE2\x80\x9C" + m + "\xE2\x80\x9D";
    case 18:
        return "--" + name + " " + m;
    case 19:
        return "https://u:" + m + "@host/";
    case 20:
        return "-----BEGIN PGP PRIVATE KEY BLOCK-----\n" + m + "\n-----END PGP PRIVATE KEY BLOCK-----";
    case 21:
        return "/" + name + "/" + m;
    case 22:
        return "<" + name + ">" + m + "</" + name + ">";
    case 23:
        return "\\\\\\\"" + name + "\\\\\\\":\\\\\\\"a\\\\\\\\\\\\\\\" " + m + "\\\\\\\""; // JSON in JSON in text
    default:
        return "Authorization: Basic " + m;
    }
}

/// The held secret in one of the forms a text carries it in, and the part that only it decides.
std::pair<std::string, std::string> carriedHeld(int form) {
    const QByteArray held(kHeld);
    const auto size = static_cast<std::size_t>(held.size());
    switch (form) {
    case 0:
        return {kHeld, kHeld};
    case 1: {
        const std::string percent = held.toPercentEncoding().toStdString();
        return {percent, percent};
    }
    case 2: {
        const std::string text = QByteArray("u:" + held + ":x").toBase64().toStdString();
        return {text, text.substr(3, 8 * (size + 2) / 6 - 3)};
    }
    case 3: {
        const std::string text = QByteArray(held + "x").toBase64(QByteArray::Base64UrlEncoding).toStdString();
        return {text, text.substr(0, 8 * size / 6)};
    }
    case 4: {
        const std::string text = "62 " + held.toHex(' ').toUpper().toStdString() + " 0A";
        return {text, text.substr(3, 3 * size - 1)};
    }
    default: {
        const std::string text = held.toHex().toStdString();
        return {text, text};
    }
    }
}

/// What redaction writes in place of a masked stretch: a rule's text, between the quotes the
/// value stood between (escaped inside a JSON string), or a JSON key told apart by its number.
bool isReplacement(std::string_view written) {
    for (const std::string_view quote : {"\\\"", "\"", "'"}) {
        if (written.size() >= 2 * quote.size() && written.starts_with(quote) && written.ends_with(quote)) {
            written = written.substr(quote.size(), written.size() - 2 * quote.size());
            break;
        }
    }
    if (written.ends_with(")") && written.find(" (") != std::string_view::npos) {
        return true;
    }
    return written == "[REDACTED]" || written == "Bearer [REDACTED]" || written == "[REDACTED JWT]" ||
           written == "[REDACTED PRIVATE KEY]";
}

/// Whether [begin, end) lies inside one of `stretches`.
bool inStretch(const std::vector<kelvara::detail::MaskedStretch>& stretches, std::size_t begin, std::size_t end) {
    for (const auto& stretch : stretches) {
        if (stretch.begin <= begin && end <= stretch.end) {
            return true;
        }
    }
    return false;
}

/// Redaction of `text` keeps its promise: the output is the text with its masked stretches, in
/// order and apart, written over and every other byte as it stands, in order; every place a form
/// of a held secret stands is inside a masked stretch, and no form is left in the output.
void requireMaskedAsPromised(std::string_view text) {
    using namespace kelvara;
    std::string output;
    std::vector<detail::MaskedStretch> stretches;
    if (!detail::redactTextInto(text, output, &stretches)) {
        fuzz::require(stretches.empty());
        output = text;
    }
    std::size_t read = 0;
    std::size_t written = 0;
    for (const detail::MaskedStretch& stretch : stretches) {
        fuzz::require(stretch.begin >= read && (read == 0 || stretch.begin > read) && stretch.end >= stretch.begin &&
                      stretch.end <= text.size());
        const std::size_t kept = stretch.begin - read;
        fuzz::require(stretch.writtenBegin == written + kept && output.compare(written, kept, text, read, kept) == 0);
        fuzz::require(isReplacement(
            std::string_view(output).substr(stretch.writtenBegin, stretch.writtenEnd - stretch.writtenBegin)));
        read = stretch.end;
        written = stretch.writtenEnd;
    }
    fuzz::require(output.size() - written == text.size() - read &&
                  output.compare(written, output.size() - written, text, read, text.size() - read) == 0);
    const auto search = heldSecretSearch();
    for (const std::string& form : search->patterns()) {
        fuzz::require(output.find(form) == std::string::npos);
        for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
            fuzz::require(inStretch(stretches, at, at + form.size()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    FuzzedDataProvider input(data, size);
    static const HeldSecret held(kHeld);
    static const HeldSecret heldInName(kHeldInName);
    const int form = input.ConsumeIntegralInRange<int>(0, 24);
    const int heldForm = input.ConsumeIntegralInRange<int>(0, 5);
    const std::string name = kNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    const std::string before = input.ConsumeRandomLengthString(256);
    const std::string after = input.ConsumeRemainingBytesAsString();
    if (before.find(kMarker) != std::string::npos || after.find(kMarker) != std::string::npos) {
        return 0; // the fuzzer wrote the marker itself: that is text, not a planted secret
    }

    // Arbitrary text alone, and what its redaction gives, are masked as promised.
    requireMaskedAsPromised(after);
    requireMaskedAsPromised(redactDiagnosticText(after));

    // The planted secret, kept apart from its neighbours by a blank on each side.
    const std::string text = before + " " + planted(form, name) + " " + after;
    fuzz::require(redactDiagnosticText(text).find(kMarker) == std::string::npos);
    requireMaskedAsPromised(text);

    // The held secret, carried in any of its forms, is gone whatever surrounds it.
    const auto [carried, part] = carriedHeld(heldForm);
    const std::string carrying = before + " " + carried + " " + after;
    fuzz::require(redactDiagnosticText(carrying).find(part) == std::string::npos);
    requireMaskedAsPromised(carrying);

    // The held secret inside the name of a secret that a rule masks after it is gone too.
    const std::string named = before + " " + planted(form, kHeldInName + ("_" + name)) + " " + after;
    fuzz::require(redactDiagnosticText(named).find(kHeldInName) == std::string::npos);
    requireMaskedAsPromised(named);

    // The same inside JSON: under the name as a key, and as a text value.
    Json object = Json::object();
    object[name] = kMarker;
    object["entry"] = text;
    fuzz::require(diagnosticJson(object).find(kMarker) == std::string::npos);
    // A JSON document in text is masked in place, as promised, and stays a document.
    const std::string document = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    requireMaskedAsPromised(document);
    fuzz::require(Json::accept(redactDiagnosticText(document)));
    fuzz::require(redactDiagnosticValue(object).dump(-1, ' ', false, Json::error_handler_t::replace).find(kMarker) ==
                  std::string::npos);
    CaptureJsonCache cache;
    fuzz::require(cache.dump(object).find(kMarker) == std::string::npos);

    // Keys that redact to the same text stay distinct members: none is lost or written twice.
    Json keyed = Json::object();
    keyed[before] = 1;
    keyed[after] = 2;
    keyed[text] = 3;
    const Json redactedKeys = redactDiagnosticValue(keyed);
    fuzz::require(redactedKeys.size() == keyed.size());
    const std::string written = diagnosticJson(keyed);
    fuzz::require(written == redactedKeys.dump(-1, ' ', false, Json::error_handler_t::replace));
    fuzz::require(CaptureJsonCache().dump(keyed) == written);
    return 0;
}
