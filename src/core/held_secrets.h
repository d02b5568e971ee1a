#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// A secret shorter than this many bytes is not held for redaction: a shorter text cannot be
/// told apart from ordinary words and numbers of a log, whose every occurrence would go. Eight
/// is also the shortest password the account service accepts; tokens, keys and credentials are
/// far longer.
inline constexpr std::size_t kHeldSecretMinimumSize = 8;

/// One secret that the program holds, registered for as long as a holder keeps it: the log, the
/// journal, the manifests and uploads mask every occurrence of it, whatever the text around it
/// (see `HeldSecretSearch` for the forms). Copies share the registration, so a value type may
/// carry its secrets' holds; the secret is dropped when its last hold ends. Thread-safe.
class HeldSecret {
public:
    HeldSecret() = default;
    /// Holds `secret`; a text shorter than `kHeldSecretMinimumSize` holds nothing.
    explicit HeldSecret(std::string_view secret);

    bool holds() const { return m_registration != nullptr; }

private:
    struct Registration;
    std::shared_ptr<const Registration> m_registration;
};

/// The holds of several secrets, for a holder that obtains them together (a token set).
std::vector<HeldSecret> holdSecrets(std::initializer_list<std::string_view> secrets);

/// The holds of a PEM private key: the whole text, and each line of its Base64 body, so that a
/// body quoted without its BEGIN and END lines, or a part of it, is masked too.
std::vector<HeldSecret> holdPrivateKeyPem(std::string_view pem);

/// Finds the secrets held at one moment, in every form they take in a text the program writes:
/// as they are, escaped once and twice as in a JSON string (JSON quoted inside JSON),
/// percent-encoded as in a URL, as hexadecimal pairs in either case, joined or separated by one
/// blank as logs and records write bytes ("68 75 6E"), and in Base64 and Base64url. A secret inside a longer Base64
/// text starts at one of three offsets of its 3-byte groups; each offset is searched for, by the characters that only
/// the secret's own bits decide (one or two characters at each end, which mix the secret with its neighbours, stay).
/// Immutable, so every thread may search with it.
class HeldSecretSearch {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    struct Match {
        std::size_t start = npos;
        std::size_t size = 0;
    };

    explicit HeldSecretSearch(const std::vector<std::string>& secrets);

    /// The first occurrence of any form that starts at or after `from` (the longest of those that
    /// start there), or a match whose start is npos.
    Match find(std::string_view text, std::size_t from) const;
    /// `find` of the occurrences that start before `before` (a search a stretch at a time).
    Match find(std::string_view text, std::size_t from, std::size_t before) const;

    /// The forms searched for, each once.
    const std::vector<std::string>& patterns() const { return m_patterns; }

private:
    struct Window {
        std::uint32_t bytes = 0;
        std::uint32_t pattern = 0;
        std::uint32_t offset = 0;
    };
    struct Slot {
        std::uint32_t bytes = 0;
        std::uint32_t first = 0; ///< into m_windows; `count` windows of these bytes follow
        std::uint32_t count = 0;
    };

    /// Not 0 when a form has a window whose hash picks the screen byte of `bytes`'s hash.
    unsigned mayHold(std::uint32_t bytes) const;
    /// Whether a form has a window whose hash picks the screen byte and bit of `bytes`'s hash.
    bool screenHolds(std::uint32_t bytes) const;
    Match matchAt(std::string_view text, std::size_t from, std::size_t before, std::size_t sample) const;
    struct Sampled {
        Match match;
        std::size_t sample = npos;
    };
    /// The match of the first of the samples from `sample` to `lastSample` that finds one, and that sample.
    Sampled firstSampled(std::string_view text, std::size_t from, std::size_t before, std::size_t sample,
                         std::size_t lastSample) const;

    std::vector<std::string> m_patterns;
    std::size_t m_step = 1;
    std::size_t m_reach = 0; ///< the furthest offset in its form of a window looked up by
    unsigned m_screenShift = 0;
    std::vector<std::uint8_t> m_screen; ///< by the hash of a window: a bit set where a form has one

    std::vector<Window> m_windows;
    std::vector<Slot> m_slots;
    unsigned m_slotShift = 0;
};

/// How many times a secret not held before has been registered in this process. A text redacted
/// while this was lower may hold such a secret in clear: whoever keeps redacted text to write it
/// again redacts it anew when the count has changed since.
std::uint64_t heldSecretGeneration();

/// The search for the secrets held now, or null while none is held. Cheap enough to ask for
/// every text: the shared search is rebuilt only when a secret is held or dropped.
std::shared_ptr<const HeldSecretSearch> heldSecretSearch();

} // namespace kelvara
