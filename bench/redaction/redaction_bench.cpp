// Redaction throughput on a 50 MiB synthetic diagnostic log, printed beside the throughput of
// copying the same bytes into memory that is already touched (no page faults), in the same run, in
// two cases that take turns: with no secret held, and with as many secrets held as a signed-in
// program running a company-authorized test holds (passwords, tokens, cloud credentials, company
// secrets), some of them planted in the log in their carried forms. Goal: at least 0.15 times the
// copy in both.
// Everything runs on one CPU (one_cpu.h), so that it sees the same core and caches.

#include "core/held_secrets.h"
#include "journal/diagnostic_redaction.h"
#include "../one_cpu.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTargetBytes = 50u * 1024 * 1024;

/// Secrets of the sizes the program holds: typed passwords, AWS key ids and keys, tokens.
std::vector<std::string> heldSecrets() {
    const std::size_t sizes[] = {10,  12,  14,  16,  20,  20,  40,  40,   24,   32,   44,   64,   88,   120,  240,
                                 300, 400, 512, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1500, 1700, 1800, 2000};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+/=!#";
    std::mt19937 random(7);
    std::vector<std::string> secrets;
    for (const std::size_t size : sizes) {
        std::string secret;
        for (std::size_t i = 0; i < size; ++i) {
            secret += alphabet[random() % std::strlen(alphabet)];
        }
        secrets.push_back(std::move(secret));
    }
    return secrets;
}

/// One held secret in one of the forms a log line carries it in.
std::string carried(const std::string& secret, std::size_t form) {
    const QByteArray bytes = QByteArray::fromStdString(secret);
    switch (form % 4) {
    case 0:
        return " [I] session restored with " + secret + " for the account";
    case 1:
        return " [I] Upload https://bucket.example/a.log?x-id=PutObject&sig=1&c=" +
               bytes.toPercentEncoding().toStdString() + " done";
    case 2:
        return " [D] header Basic " + QByteArray("user:" + bytes).toBase64().toStdString();
    default:
        return " [D] data {\"entry\":\"" + secret + "\"}";
    }
}

std::string syntheticLog(const std::vector<std::string>& planted) {
    std::mt19937 random(42);
    const char* hex = "0123456789ABCDEF";
    std::string log = "Kelvara desktop DoIP usage log\n";
    log.reserve(kTargetBytes + 4096);
    for (std::size_t n = 0; log.size() < kTargetBytes; ++n) {
        char time[40];
        std::snprintf(time, sizeof time, "2026-01-05T09:%02zu:%02zu.%06zuZ", n / 60000 % 60, n / 1000 % 60,
                      n % 1000000);
        log += time;
        switch (n % 8) {
        case 0:
        case 1: {
            log += " [D] DoIP frame";
            for (int i = 0; i < 48; ++i) {
                const auto value = random();
                log += ' ';
                log += hex[value & 15];
                log += hex[(value >> 4) & 15];
            }
            break;
        }
        case 2:
            log += " [I] UDS request 22 F1 90 to 1059 answered 62 F1 90 in 41 ms";
            break;
        case 3:
            log +=
                " [I] Diagnostic attempt started {\"test_id\":\"KLV-TEST-1767603243120-0123456789abcdef01234567\","
                "\"kind\":\"test\",\"vin\":\"YV1XZK9V0RA000001\",\"brand\":\"Volvo\",\"vehicleIp\":\"169.254.10.2\"}";
            break;
        case 4:
            log += " [W] Gateway answered NRC 0x78 (response pending), retry 2 of 5: elapsed=120ms";
            break;
        case 5:
            log += " [I] Upload https://bucket.example/scans/a.log?X-Amz-Date=20260105T091403Z&x-id=PutObject done";
            break;
        case 6:
            log += " [D] Battery cell 42 voltage 3.912 V temperature 24.5 C state=ok";
            break;
        default:
            // A few secrets among the ordinary lines.
            switch (n / 8 % 50) {
            case 0:
                log += " [I] sign-in password=hunter2; next";
                break;
            case 1:
                log += " [I] Authorization: Bearer abc.def.ghi";
                break;
            case 2:
                log += " [I] id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
                break;
            case 3:
                log += " [E] key -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----";
                break;
            case 4:
                if (!planted.empty()) {
                    log += carried(planted[n / 400 % planted.size()], n / 400);
                    break;
                }
                [[fallthrough]];
            default:
                log += " [I] Readout complete: 96 cells, 8 modules, SoH 94.1 %";
                break;
            }
        }
        log += '\n';
    }
    return log;
}

template <typename Work>
double seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// One case of the bench: a log, the secrets held while it is redacted, and those planted in it.
struct Case {
    std::string log;
    std::vector<std::string> held;
    std::vector<std::string> planted;
    std::string redacted;
    double bestSeconds = 1e9;
};

/// Redacts the case's log once, with its secrets held for that time only; returns the seconds.
double redactOnce(Case& c) {
    std::vector<kelvara::HeldSecret> holds;
    for (const std::string& secret : c.held) {
        holds.emplace_back(secret);
    }
    return seconds([&] { kelvara::redactDiagnosticText(c.log, c.redacted); });
}

bool leaked(const Case& c) {
    bool found = c.redacted.find("hunter2") != std::string::npos || c.redacted.find("MIIEvQ") != std::string::npos ||
                 c.redacted.find("abc.def.ghi") != std::string::npos;
    for (const std::string& secret : c.planted) {
        found = found || c.redacted.find(secret) != std::string::npos ||
                c.redacted.find(QByteArray::fromStdString(secret).toPercentEncoding().toStdString()) !=
                    std::string::npos;
    }
    return found;
}

/// The best seconds of copying `bytes` bytes, and of redacting each case, over rounds in which the
/// copy and every case take turns: a machine that is slower for a while slows them all alike, and
/// the best of each counts. Every run writes into memory that earlier ones have touched, so none
/// pays for fresh pages.
double measure(std::vector<Case>& cases, std::size_t bytes) {
    constexpr int kRounds = 11;
    std::string copy(bytes, '\0');
    volatile char copied = 0; // a byte of every copy is read, so that no copy can be left out
    double copySeconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        for (Case& c : cases) {
            copySeconds = std::min(copySeconds, seconds([&] {
                                       std::memcpy(copy.data(), c.log.data(), bytes);
                                       copied = copy[bytes / 2];
                                   }));
            c.bestSeconds = std::min(c.bestSeconds, redactOnce(c));
        }
    }
    return copySeconds;
}

/// Prints a case's figures; returns whether a planted secret was left in clear.
bool print(const char* label, const Case& c, double copyMBs) {
    const double redactMBs = static_cast<double>(c.log.size()) / (1024.0 * 1024.0) / c.bestSeconds;
    const bool secretLeaked = leaked(c);
    std::printf("%s\n", label);
    std::printf("  copy:      %8.1f MB/s\n", copyMBs);
    std::printf("  redaction: %8.1f MB/s\n", redactMBs);
    std::printf("  ratio redaction/copy: %.3f (goal >= 0.15)%s\n", redactMBs / copyMBs,
                secretLeaked ? "  SECRET LEAKED" : "");
    return secretLeaked;
}

} // namespace

int main() {
    const int cpu = kelvara::bench::stayOnThisCpu();
    const std::vector<std::string> secrets = heldSecrets();
    const std::vector<std::string> planted(secrets.begin(), secrets.begin() + 8);
    std::vector<Case> cases;
    cases.push_back({syntheticLog({}), {}, {}, {}});
    cases.push_back({syntheticLog(planted), secrets, planted, {}});
    const std::size_t bytes = std::min(cases[0].log.size(), cases[1].log.size());
    std::printf("input: %.1f MiB synthetic diagnostic log, on CPU %d\n", static_cast<double>(bytes) / (1024.0 * 1024.0),
                cpu);
    const double copyMBs = static_cast<double>(bytes) / (1024.0 * 1024.0) / measure(cases, bytes);
    const bool noneLeaked = print("no secret held:", cases[0], copyMBs);
    std::printf("%zu secrets held, %zu forms searched for\n", secrets.size(),
                kelvara::HeldSecretSearch(secrets).patterns().size());
    const bool heldLeaked = print("secrets held, 8 of them planted in carried forms:", cases[1], copyMBs);
    return noneLeaked || heldLeaked ? 1 : 0;
}
