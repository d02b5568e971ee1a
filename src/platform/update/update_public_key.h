#pragma once

#include <optional>
#include <string>

namespace kelvara {

/// Standard Base64 of the Ed25519 key whose signature an update package needs: the key built into
/// this program (empty when the build has none, which leaves software updates off), unless this
/// process chose another with `useUpdatePublicKeyInThisProcess`.
std::string updatePublicKey();

/// Makes `base64` the update key of this process alone (none: the built-in key again), for tests
/// and the demonstration bench, which sign packages with keys of their own. The program itself
/// never calls it, so no file or environment variable a user can write changes what the updater
/// trusts.
void useUpdatePublicKeyInThisProcess(std::optional<std::string> base64);

} // namespace kelvara
