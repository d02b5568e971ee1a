#include "models/mercedes_model_alias.h"

#include "core/text.h"

#include <array>

// Read by hand rather than with std::regex: its matcher recurses once per character of a
// repetition, so a trade name of a few thousand blanks or hyphens overflowed the stack.

namespace kelvara {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isWordCharacter(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

/// Whether a word ends at `at`: the end of the text or a character that is not a word character.
bool wordEndsAt(std::string_view text, std::size_t at) {
    return at >= text.size() || !isWordCharacter(text[at]);
}

/// Whether `word` stands at `at` and a word ends right after it.
bool wordAt(std::string_view text, std::size_t at, std::string_view word) {
    return text.substr(at).starts_with(word) && wordEndsAt(text, at + word.size());
}

std::size_t skipWhile(std::string_view text, std::size_t at, bool (*skipped)(char)) {
    while (at < text.size() && skipped(text[at])) {
        ++at;
    }
    return at;
}

/// "C", blanks or hyphens, then the word CLASS, KLASSE or KLASS; or "C", blanks, then a number
/// of exactly three digits ("C 220 d").
bool namesCClass(std::string_view model) {
    if (!model.starts_with('C')) {
        return false;
    }
    const std::size_t word = skipWhile(model, 1, [](char c) { return isSpace(c) || c == '-'; });
    if (wordAt(model, word, "CLASS") || wordAt(model, word, "KLASSE") || wordAt(model, word, "KLASS")) {
        return true;
    }
    const std::size_t number = skipWhile(model, 1, isSpace);
    const std::size_t digitsEnd = skipWhile(model, number, isDigit);
    return digitsEnd - number == 3 && wordEndsAt(model, digitsEnd);
}

/// The family name at the start, followed by the end, a character that is not a word
/// character, or a digit ("CLA250").
bool startsWithFamily(std::string_view model, std::string_view family) {
    const std::size_t after = family.size();
    return model.starts_with(family) && (wordEndsAt(model, after) || isDigit(model[after]));
}

} // namespace

std::optional<std::string> mercedesModelAlias(std::string_view text) {
    const std::string model = toUpperAscii(trimmed(text));
    if (namesCClass(model)) {
        return "C-Class";
    }
    for (const char* family : std::array{"CLA", "GLA", "GLB", "GLC"}) {
        if (startsWithFamily(model, family)) {
            return family;
        }
    }
    return std::nullopt;
}

} // namespace kelvara
