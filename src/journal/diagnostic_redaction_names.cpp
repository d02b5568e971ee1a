#include "journal/diagnostic_redaction_detail.h"

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

namespace kelvara::detail {
namespace {

// One list serves JSON keys and the names in text alike. A name is secret when it holds one of
// these anywhere ("client_password_hint", "lease_token", "x-api-key")...
constexpr std::string_view kSecretFragments[] = {
    "password", "passwd", "token", "secret", "privatekey", "accesskey", "apikey", "authkey",
};

// ...or ends with one of these, once an encoding suffix and then a plural "s" are set aside
// ("proofHex", "leafCertificates", "Set-Cookie"), so "certificateSha256" stays readable...
constexpr std::string_view kSecretEndings[] = {
    "certificate", "cert", "proof", "signature", "credential", "cookie", "pwd", "vouchercode",
};
constexpr std::string_view kEncodingSuffixes[] = {"base64", "b64", "hex", "pem", "der"};

// ...or is one of these whole: longer names holding them name ordinary facts
// ("mercedesCompanyAuthorization" is a record of steps, "sessionId" an identifier).
constexpr std::string_view kSecretWords[] = {"authorization", "proxyauthorization", "session"};

constexpr std::size_t kStackNameSize = 64;

std::size_t normalizeName(std::string_view name, char* output, std::size_t* letters = nullptr) {
    std::size_t size = 0;
    std::size_t letterCount = 0;
    for (const char c : name) {
        if (c >= '0' && c <= '9') {
            output[size++] = c;
        } else if (c >= 'a' && c <= 'z') {
            output[size++] = c;
            ++letterCount;
        } else if (c >= 'A' && c <= 'Z') {
            output[size++] = static_cast<char>(c - 'A' + 'a');
            ++letterCount;
        }
    }
    if (letters) {
        *letters = letterCount;
    }
    return size;
}

/// For each byte, the fragments that start with it: bit k stands for `kSecretFragments[k]`.
constexpr std::array<std::uint8_t, 256> kFragmentsStartingWith = [] {
    static_assert(std::size(kSecretFragments) <= 8);
    std::array<std::uint8_t, 256> starts{};
    for (std::size_t k = 0; k < std::size(kSecretFragments); ++k) {
        starts[static_cast<unsigned char>(kSecretFragments[k].front())] |= static_cast<std::uint8_t>(1U << k);
    }
    return starts;
}();

bool holdsFragment(std::string_view name) {
    // Most places of a name start no fragment: one look-up is all they cost, and a place that
    // does is compared with the fragments of its first letter only.
    for (std::size_t k = 0; k < name.size(); ++k) {
        for (unsigned fragments = kFragmentsStartingWith[static_cast<unsigned char>(name[k])]; fragments != 0;
             fragments &= fragments - 1) {
            if (name.substr(k).starts_with(kSecretFragments[std::countr_zero(fragments)])) {
                return true;
            }
        }
    }
    return false;
}

/// `ends_with`, with the cheap test of the last character first.
bool endsWith(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() && name.back() == ending.back() && name.ends_with(ending);
}

bool mentionsLease(std::string_view name) {
    for (std::size_t at = name.find("lease"); at != std::string_view::npos; at = name.find("lease", at + 1)) {
        if (!(at >= 2 && name.substr(at - 2, 2) == "re")) {
            return true;
        }
    }
    return false;
}

bool endsWithSecret(std::string_view name) {
    for (const std::string_view suffix : kEncodingSuffixes) {
        if (name.size() > suffix.size() && endsWith(name, suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    if (name.size() > 1 && name.back() == 's') {
        name.remove_suffix(1);
    }
    for (const std::string_view ending : kSecretEndings) {
        if (endsWith(name, ending)) {
            return true;
        }
    }
    return false;
}

bool isSecretNormalizedName(std::string_view name) {
    for (const std::string_view word : kSecretWords) {
        if (name.size() == word.size() && name == word) {
            return true;
        }
    }
    return holdsFragment(name) || mentionsLease(name) || endsWithSecret(name);
}

} // namespace

std::string normalizedName(std::string_view name) {
    std::string normalized(name.size(), '\0');
    normalized.resize(normalizeName(name, normalized.data()));
    return normalized;
}

bool isSecretName(std::string_view name) {
    std::array<char, kStackNameSize> stack; // written before it is read
    std::string heap;
    char* buffer = stack.data();
    if (name.size() > stack.size()) {
        heap.resize(name.size());
        buffer = heap.data();
    }
    std::size_t letters = 0;
    const std::string_view normalized(buffer, normalizeName(name, buffer, &letters));
    // Every secret name has three letters or more; most words before a colon (times, counts) have fewer.
    return letters >= 3 && isSecretNormalizedName(normalized);
}

} // namespace kelvara::detail
