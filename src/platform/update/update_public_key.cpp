/*
 * Keeps an optional process-wide update key behind a mutex. updatePublicKey returns that key when
 * one is set, else the built-in one, and useUpdatePublicKeyInThisProcess sets or clears it.
 */
#include "platform/update/update_public_key.h"

#include <mutex>

#ifndef KELVARA_UPDATE_PUBLIC_KEY
#define KELVARA_UPDATE_PUBLIC_KEY ""
#endif

namespace kelvara {
namespace {

struct ChosenKey {
    std::mutex mutex;
    std::optional<std::string> base64;
};

ChosenKey& chosenKey() {
    static ChosenKey key;
    return key;
}

} // namespace

std::string updatePublicKey() {
    auto& chosen = chosenKey();
    const std::lock_guard lock(chosen.mutex);
    return chosen.base64.value_or(KELVARA_UPDATE_PUBLIC_KEY);
}

void useUpdatePublicKeyInThisProcess(std::optional<std::string> base64) {
    auto& chosen = chosenKey();
    const std::lock_guard lock(chosen.mutex);
    chosen.base64 = std::move(base64);
}

} // namespace kelvara
