#include "core/held_secrets.h"

#include "core/hex.h"
#include "core/json.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace kelvara {
namespace {

constexpr std::size_t kWindowSize = 4;

/// Samples stand at most this far apart: a longer step would need more windows per form (one
/// for each place a sample can fall in it) than pay for the samples saved.
constexpr std::size_t kLongestStep = 16;

/// Each place a sample can fall at in a form has its window chosen from this many, a step
/// apart: spaced hexadecimal repeats every three bytes, and with a step that is no multiple of
/// three, three choices fall on each of its three places.
constexpr std::size_t kWindowChoices = 3;

/// The screen has one byte per hash value, so a sample costs a load and no bit arithmetic:
/// enough entries for about one in 64 to be taken, up to 32 KiB, which the first-level cache
/// holds beside the text (a larger screen missed that cache at most samples, which cost more
/// than the groups of samples a fuller one lets through). Each byte has eight bits for the hash's
/// next three bits, which a group of samples with a byte set is tested by: eight times fewer
/// samples go on to the slot table.
constexpr unsigned kFewestScreenBits = 12;
constexpr unsigned kMostScreenBits = 15;

/// How far ahead of the samples the text is asked into the cache: a log streams from memory,
/// and the processor's own prefetch does not keep up with reads this sparse.
constexpr std::size_t kPrefetchDistance = 2048;

/// Asks for the text `kPrefetchDistance` bytes after `at` to be brought into the cache; near the
/// end, for its last byte, so that the place stays inside the text.
void prefetchAhead(std::string_view text, std::size_t at) {
    __builtin_prefetch(text.data() + std::min(at + kPrefetchDistance, text.size() - 1));
}

std::uint32_t windowAt(const char* at) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

/// How well a window tells a form from the text around it. A diagnostic log is full of
/// hexadecimal pairs and blanks: a blank tells nothing, a hexadecimal digit little, and any other
/// byte more. (A pair between blanks, " 4A ", has 256 values, of which a few dozen secrets' spaced
/// hexadecimal takes a good part: such windows would match a pair in four of any traffic.)
int distinctiveness(std::string_view window) {
    int score = 0;
    for (const char c : window) {
        score += c == ' ' ? 0 : std::isxdigit(static_cast<unsigned char>(c)) != 0 ? 1 : 2;
    }
    return score;
}

/// The offset in `form` of the most distinctive window among those `step` apart from `first`
/// (the earliest of equals).
std::size_t distinctiveOffset(std::string_view form, std::size_t first, std::size_t step) {
    std::size_t best = first;
    for (std::size_t k = 1; k < kWindowChoices && first + k * step + kWindowSize <= form.size(); ++k) {
        const std::size_t offset = first + k * step;
        if (distinctiveness(form.substr(offset, kWindowSize)) > distinctiveness(form.substr(best, kWindowSize))) {
            best = offset;
        }
    }
    return best;
}

std::uint32_t screenHash(std::uint32_t bytes) {
    return bytes * 0x9E3779B1U;
}

/// The bit of its screen byte that a hash picks, by the three bits below those that pick the byte.
std::uint8_t screenBit(std::uint32_t hash, unsigned screenShift) {
    return static_cast<std::uint8_t>(1U << ((hash >> (screenShift - 3)) & 7));
}

std::uint32_t slotHash(std::uint32_t bytes) {
    return bytes * 0x85EBCA77U;
}

std::string jsonEscaped(std::string_view text) {
    const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

/// The characters of the Base64 text of `secret` preceded by `offset` other bytes that the
/// secret's bits alone decide, whatever stands before and after it.
std::string base64Core(std::string_view secret, std::size_t offset, QByteArray::Base64Options alphabet) {
    QByteArray bytes(static_cast<qsizetype>(offset), '\0');
    bytes.append(secret.data(), static_cast<qsizetype>(secret.size()));
    const QByteArray encoded = bytes.toBase64(alphabet | QByteArray::OmitTrailingEquals);
    // Character k carries bits [6k, 6k + 6) of the bytes; the secret holds bits [8 offset, 8 (offset + size)).
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = 8 * (offset + secret.size()) / 6;
    return end > first ? encoded.toStdString().substr(first, end - first) : std::string();
}

std::vector<std::string> formsOf(std::string_view secret) {
    std::vector<std::string> forms;
    forms.emplace_back(secret);
    forms.push_back(jsonEscaped(secret));
    forms.push_back(jsonEscaped(forms.back()));
    const QByteArrayView bytes(secret.data(), static_cast<qsizetype>(secret.size()));
    forms.push_back(bytes.toByteArray().toPercentEncoding().toStdString());
    for (const HexCase letters : {HexCase::lower, HexCase::upper}) {
        forms.push_back(hexBytes(bytes, {}, letters));
        forms.push_back(hexBytes(bytes, " ", letters));
    }
    for (std::size_t offset = 0; offset < 3; ++offset) {
        forms.push_back(base64Core(secret, offset, QByteArray::Base64Encoding));
        forms.push_back(base64Core(secret, offset, QByteArray::Base64UrlEncoding));
    }
    return forms;
}

unsigned bitsFor(std::size_t entries, unsigned fewest, unsigned most) {
    const auto bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(entries, 1) - 1));
    return std::clamp(bits, fewest, most);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::size_t, std::less<>> holds;
    std::shared_ptr<const HeldSecretSearch> search;
    std::atomic<std::uint64_t> generation{0};
    /// Counts the secrets added, after the search that finds them is in place.
    std::atomic<std::uint64_t> registered{0};

    /// Called with the mutex held, after every change.
    void rebuild() {
        if (holds.empty()) {
            search.reset();
        } else {
            std::vector<std::string> secrets;
            secrets.reserve(holds.size());
            for (const auto& [secret, count] : holds) {
                secrets.push_back(secret);
            }
            search = std::make_shared<const HeldSecretSearch>(secrets);
        }
        generation.fetch_add(1, std::memory_order_release);
    }
};

/// Never destroyed: holds may end while the process exits, after static objects are gone.
Registry& registry() {
    static auto* const shared = new Registry;
    return *shared;
}

} // namespace

struct HeldSecret::Registration {
    explicit Registration(std::string_view held) : secret(held) {
        Registry& shared = registry();
        const std::lock_guard lock(shared.mutex);
        auto [entry, added] = shared.holds.try_emplace(secret, 0);
        ++entry->second;
        if (added) {
            shared.rebuild();
            shared.registered.fetch_add(1, std::memory_order_release);
        }
    }
    ~Registration() {
        Registry& shared = registry();
        const std::lock_guard lock(shared.mutex);
        const auto entry = shared.holds.find(secret);
        if (entry != shared.holds.end() && --entry->second == 0) {
            shared.holds.erase(entry);
            shared.rebuild();
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    std::string secret;
};

HeldSecret::HeldSecret(std::string_view secret) {
    if (secret.size() >= kHeldSecretMinimumSize) {
        m_registration = std::make_shared<const Registration>(secret);
    }
}

std::vector<HeldSecret> holdSecrets(std::initializer_list<std::string_view> secrets) {
    std::vector<HeldSecret> held;
    for (const std::string_view secret : secrets) {
        if (HeldSecret hold(secret); hold.holds()) {
            held.push_back(std::move(hold));
        }
    }
    return held;
}

std::vector<HeldSecret> holdPrivateKeyPem(std::string_view pem) {
    std::vector<HeldSecret> held;
    if (HeldSecret whole(pem); whole.holds()) {
        held.push_back(std::move(whole));
    }
    for (std::size_t start = 0; start < pem.size();) {
        std::size_t end = pem.find('\n', start);
        end = end == std::string_view::npos ? pem.size() : end;
        std::string_view line = pem.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // The BEGIN and END lines and headers ("Proc-Type: 4,ENCRYPTED") are no key material.
        if (!line.starts_with("-----") && line.find(':') == std::string_view::npos) {
            if (HeldSecret hold(line); hold.holds()) {
                held.push_back(std::move(hold));
            }
        }
        start = end + 1;
    }
    return held;
}

HeldSecretSearch::HeldSecretSearch(const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        for (std::string& form : formsOf(secret)) {
            if (form.size() >= kHeldSecretMinimumSize) {
                m_patterns.push_back(std::move(form));
            }
        }
    }
    std::sort(m_patterns.begin(), m_patterns.end());
    m_patterns.erase(std::unique(m_patterns.begin(), m_patterns.end()), m_patterns.end());
    if (m_patterns.empty()) {
        return;
    }
    // Every occurrence of a form holds sample places (one in `m_step`) whose windows lie inside it,
    // one at each of its first `m_step` places and at those a step or two further. For each of the
    // first places, the most distinctive window of those a step apart is what a sample is looked
    // up by: the fewer samples of ordinary text go on to the slot table.
    std::size_t shortest = m_patterns.front().size();
    for (const std::string& pattern : m_patterns) {
        shortest = std::min(shortest, pattern.size());
    }
    m_step = std::min(shortest - kWindowSize + 1, kLongestStep);
    for (std::size_t p = 0; p < m_patterns.size(); ++p) {
        for (std::size_t first = 0; first < m_step; ++first) {
            const std::size_t offset = distinctiveOffset(m_patterns[p], first, m_step);
            m_windows.push_back({windowAt(m_patterns[p].data() + offset), static_cast<std::uint32_t>(p),
                                 static_cast<std::uint32_t>(offset)});
            m_reach = std::max(m_reach, offset);
        }
    }
    std::sort(m_windows.begin(), m_windows.end(), [](const Window& a, const Window& b) { return a.bytes < b.bytes; });

    const unsigned screenBits = bitsFor(m_windows.size() * 64, kFewestScreenBits, kMostScreenBits);
    m_screenShift = 32 - screenBits;
    m_screen.assign(std::size_t{1} << screenBits, 0);
    for (const Window& window : m_windows) {
        const std::uint32_t hash = screenHash(window.bytes);
        m_screen[hash >> m_screenShift] |= screenBit(hash, m_screenShift);
    }

    const unsigned slotBits = bitsFor(m_windows.size() * 2, 4, 31);
    m_slotShift = 32 - slotBits;
    m_slots.assign(std::size_t{1} << slotBits, Slot());
    for (std::size_t first = 0; first < m_windows.size();) {
        std::size_t end = first;
        while (end < m_windows.size() && m_windows[end].bytes == m_windows[first].bytes) {
            ++end;
        }
        std::size_t slot = slotHash(m_windows[first].bytes) >> m_slotShift;
        while (m_slots[slot].count != 0) {
            slot = (slot + 1) & (m_slots.size() - 1);
        }
        m_slots[slot] = {m_windows[first].bytes, static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(end - first)};
        first = end;
    }
}

inline unsigned HeldSecretSearch::mayHold(std::uint32_t bytes) const {
    return m_screen[screenHash(bytes) >> m_screenShift];
}

inline bool HeldSecretSearch::screenHolds(std::uint32_t bytes) const {
    const std::uint32_t hash = screenHash(bytes);
    return (m_screen[hash >> m_screenShift] & screenBit(hash, m_screenShift)) != 0;
}

HeldSecretSearch::Match HeldSecretSearch::matchAt(std::string_view text, std::size_t from, std::size_t before,
                                                  std::size_t sample) const {
    const std::uint32_t bytes = windowAt(text.data() + sample);
    std::size_t slot = slotHash(bytes) >> m_slotShift;
    while (m_slots[slot].count != 0 && m_slots[slot].bytes != bytes) {
        slot = (slot + 1) & (m_slots.size() - 1);
    }
    Match best;
    const Slot& found = m_slots[slot];
    for (std::uint32_t w = found.first; w < found.first + found.count; ++w) {
        const Window& window = m_windows[w];
        const std::string& pattern = m_patterns[window.pattern];
        if (sample < from + window.offset) {
            continue;
        }
        const std::size_t start = sample - window.offset;
        if (start >= before || start + pattern.size() > text.size() ||
            std::memcmp(text.data() + start, pattern.data(), pattern.size()) != 0) {
            continue;
        }
        if (start < best.start || (start == best.start && pattern.size() > best.size)) {
            best = {start, pattern.size()};
        }
    }
    return best;
}

HeldSecretSearch::Match HeldSecretSearch::find(std::string_view text, std::size_t from) const {
    return find(text, from, text.size());
}

HeldSecretSearch::Match HeldSecretSearch::find(std::string_view text, std::size_t from, std::size_t before) const {
    if (m_patterns.empty() || from >= before || from > text.size() || text.size() - from < kWindowSize) {
        return {};
    }
    // An occurrence that starts before `before` has its sample at most `m_reach` places after
    // its start; so does one that starts before a match a sample found, or there and longer.
    before = std::min(before, text.size());
    Sampled found = firstSampled(text, from, before, from, std::min(text.size() - kWindowSize, before - 1 + m_reach));
    Match best = found.match;
    while (found.match.start != npos) {
        const std::size_t last = std::min(text.size() - kWindowSize, best.start + m_reach);
        if (found.sample + m_step > last) {
            break;
        }
        found = firstSampled(text, from, best.start + 1, found.sample + m_step, last);
        if (found.match.start < best.start || (found.match.start == best.start && found.match.size > best.size)) {
            best = found.match;
        }
    }
    return best;
}

HeldSecretSearch::Sampled HeldSecretSearch::firstSampled(std::string_view text, std::size_t from, std::size_t before,
                                                         std::size_t sample, std::size_t lastSample) const {
    // Eight samples are screened at once by their screen bytes, for the processor to overlap
    // their look-ups, and a group with a byte set by the bits.
    const char* const data = text.data();
    for (; sample + 7 * m_step <= lastSample; sample += 8 * m_step) {
        prefetchAhead(text, sample);
        const unsigned any = mayHold(windowAt(data + sample)) | mayHold(windowAt(data + sample + m_step)) |
                             mayHold(windowAt(data + sample + 2 * m_step)) |
                             mayHold(windowAt(data + sample + 3 * m_step)) |
                             mayHold(windowAt(data + sample + 4 * m_step)) |
                             mayHold(windowAt(data + sample + 5 * m_step)) |
                             mayHold(windowAt(data + sample + 6 * m_step)) |
                             mayHold(windowAt(data + sample + 7 * m_step));
        if (any == 0) {
            continue;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = sample + k * m_step;
            if (screenHolds(windowAt(data + at))) {
                if (const Match match = matchAt(text, from, before, at); match.start != npos) {
                    return {match, at};
                }
            }
        }
    }
    for (; sample <= lastSample; sample += m_step) {
        if (screenHolds(windowAt(data + sample))) {
            if (const Match match = matchAt(text, from, before, sample); match.start != npos) {
                return {match, sample};
            }
        }
    }
    return {};
}

std::uint64_t heldSecretGeneration() {
    return registry().registered.load(std::memory_order_acquire);
}

std::shared_ptr<const HeldSecretSearch> heldSecretSearch() {
    // Each thread keeps the search it saw last and asks again only when the holds changed.
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const HeldSecretSearch> cached;
    Registry& shared = registry();
    if (shared.generation.load(std::memory_order_acquire) != seen) {
        const std::lock_guard lock(shared.mutex);
        cached = shared.search;
        seen = shared.generation.load(std::memory_order_relaxed);
    }
    return cached;
}

} // namespace kelvara
