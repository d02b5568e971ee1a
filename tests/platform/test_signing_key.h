#pragma once

#include <QByteArray>

#include <memory>
#include <string>

struct evp_pkey_st;

namespace kelvara::test {

/// An Ed25519 key pair made at run time, for signing update packages in tests.
class TestSigningKey {
public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    /// Standard Base64 of the 32-byte public key.
    std::string publicKeyBase64() const;
    /// Standard Base64 of the 64-byte signature of `message`.
    std::string sign(const QByteArray& message) const;

private:
    evp_pkey_st* m_key;
};

} // namespace kelvara::test
