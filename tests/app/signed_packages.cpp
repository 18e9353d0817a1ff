/*
 * Creates key files with the signing library and signs package bytes with them; each failure is
 * reported to the running test, and the functions still return a key or bytes so the test can
 * carry on.
 */
#include "tests/app/signed_packages.h"

#include <gtest/gtest.h>

#include "package/package_signature.h"
#include "signing/package_signer.h"
#include "signing/signing_keys.h"

namespace pkgflash::test {

TestKey MakeTestKey(const std::filesystem::path& folder, const std::string& name) {
  TestKey key;
  key.private_key = folder / name;
  key.public_key = folder / (name + ".pub");
  const Status made = signing::GenerateKeyFiles(key.private_key);
  EXPECT_TRUE(made) << made.error().message;
  const Expected<PublicKeyBytes> raw = signing::ReadPublicKey(key.public_key);
  EXPECT_TRUE(raw);
  if (raw) key.fingerprint = FingerprintHex(signing::FingerprintOf(*raw));
  return key;
}

Bytes Signed(const Bytes& package, const TestKey& key) {
  const Expected<signing::SigningKey> signing_key = signing::ReadSigningKey(key.private_key);
  EXPECT_TRUE(signing_key);
  // Without a readable key the bytes come back unsigned, and the test fails later on its own
  // checks.
  if (!signing_key) return package;
  // The signature covers the whole package, every byte of it.
  const auto bytes = signing::SignedBytes(package, package.size(), *signing_key);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : package;
}

}  // namespace pkgflash::test
