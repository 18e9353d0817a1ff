/*
 * Checks package signing end to end. SetUp makes a key pair in a scratch folder, signs a two-entry
 * package and records the public key's fingerprint. Each test then reads the signature back
 * through CheckSignature, at the end of entries that the loader reports. The tests cover: a signed
 * file still loading as before, re-signing, a table of one-bit and length changes sorted into
 * Altered and Damaged, the wording of refusals, key-file permission and no-overwrite rules, and
 * trusting a folder of .pub files.
 */
#include "signing/package_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "package/package_loader.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using signing::SignatureFound;
using State = SignatureFound::State;

constexpr std::size_t kHeader = 50;
constexpr std::size_t kEntry = 60;
constexpr std::uint32_t kImage = 40;
// kEnd = 50 + 2 × (60 + 40) = 250. The header comes first, then each entry followed by its image,
// and the signature block is appended from byte 250 on.
constexpr std::size_t kEnd = kHeader + 2 * (kEntry + kImage);  // two entries

// Passes `first` to both entries, so Unsigned(7) builds a package of the same shape and size as
// Unsigned().
Bytes Unsigned(std::uint8_t first = 0) {
  return PackageBytes{}.Header("pack", 2).Entry(1, "one", kImage, first).Entry(2, "two", kImage, first).bytes;
}

// Where the loader says the entries end, as every front end learns it.
std::size_t EndOfEntries(const Bytes& file) {
  FirmwarePackage package;
  LoadDetail detail;
  const LoadResult result = LoadPackageFromBytes(file, "test.pkg", package, nullptr, &detail);
  ReleaseImages(package);
  // When loading fails, the whole file size is used instead, so a file the loader rejects is
  // checked as if its entries ran to its last byte.
  return result == LoadResult::Loaded ? static_cast<std::size_t>(detail.bytes_read) : file.size();
}

class SignedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signing::GenerateKeyFiles(scratch_.path() / "key"));
    auto key = signing::ReadSigningKey(scratch_.path() / "key");
    ASSERT_TRUE(key) << key.error().message;
    // Signs the first kEnd bytes, so the block covers the header, both entries and both images.
    auto signed_bytes = signing::SignedBytes(Unsigned(), kEnd, *key);
    ASSERT_TRUE(signed_bytes);
    signed_ = *signed_bytes;
    auto trusted = signing::ReadPublicKey(scratch_.path() / "key.pub");
    ASSERT_TRUE(trusted);
    // The hex fingerprint of the public half; the tests use it both as the expected signer and as
    // the only trusted entry.
    fingerprint_ = FingerprintHex(signing::FingerprintOf(*trusted));
  }

  SignatureFound Check(const Bytes& file) const { return signing::CheckSignature(file, EndOfEntries(file)); }

  ScratchDir scratch_;
  Bytes signed_;
  std::string fingerprint_;
};

TEST_F(SignedPackage, LoadsAsBeforeAndVerifies) {
  // The block is appended after the images and the first 250 bytes stay as they were, so the
  // loader still stops at 250 and never reads the block.
  ASSERT_EQ(signed_.size(), kEnd + signature_format::kBlockSize);
  EXPECT_EQ(Bytes(signed_.begin(), signed_.begin() + kEnd), Unsigned());
  EXPECT_EQ(EndOfEntries(signed_), kEnd);
  const SignatureFound found = Check(signed_);
  EXPECT_EQ(found.state, State::Valid);
  EXPECT_EQ(found.fingerprint, fingerprint_);
  EXPECT_TRUE(signing::RequireTrusted(found, {fingerprint_}, "p.pkg"));
  // An unsigned package reports None, a state distinct from Damaged.
  EXPECT_EQ(Check(Unsigned()).state, State::None);
}

TEST_F(SignedPackage, SigningAgainReplacesTheBlock) {
  auto key = signing::ReadSigningKey(scratch_.path() / "key");
  ASSERT_TRUE(key);
  // Re-signing a signed file at the same end replaces the old block rather than adding a second
  // one, so the size stays kEnd plus one block.
  auto again = signing::SignedBytes(signed_, kEnd, *key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), signed_.size());
  EXPECT_EQ(Check(*again).state, State::Valid);
}

TEST_F(SignedPackage, EveryAlterationIsRefused) {
  const std::size_t block = kEnd;
  const std::size_t first_image = kHeader + kEntry;
  Bytes other_block;
  {
    auto key = signing::ReadSigningKey(scratch_.path() / "key");
    ASSERT_TRUE(key);
    // Same key, different image byte: this gives a well-formed block whose signature does not
    // cover this package, which the table expects as Altered rather than Damaged.
    const Bytes other = *signing::SignedBytes(Unsigned(7), kEnd, *key);
    other_block.assign(other.begin() + kEnd, other.end());
  }
  // Each flip toggles the lowest bit of one byte, so a flip case differs from the signed file by
  // one bit and keeps its length.
  auto flip = [](std::size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
  // Flips in the header, entries, images or signature bytes come back Altered. Flips in the
  // block's key, fingerprint, magic, version or algorithm fields, and a file one byte shorter or
  // longer, come back Damaged. The last case flips byte 50 + 60 + 40 + 56 = 206, 56 bytes into the
  // second entry, and expects Damaged.
  const struct {
    const char* what;
    std::function<void(Bytes&)> alter;
    State state;
  } cases[] = {
      {"header magic free byte", flip(14), State::Altered},
      {"header description", flip(20), State::Altered},
      {"target id", flip(kHeader + 4), State::Altered},
      {"entry description", flip(kHeader + 20), State::Altered},
      {"image first byte", flip(first_image), State::Altered},
      {"image middle byte", flip(first_image + kImage / 2), State::Altered},
      {"image last byte", flip(kEnd - 1), State::Altered},
      {"signature", flip(block + signature_format::kSignatureOffset + 10), State::Altered},
      {"public key", flip(block + signature_format::kPublicKeyOffset), State::Damaged},
      {"fingerprint", flip(block + signature_format::kFingerprintOffset + 31), State::Damaged},
      {"block magic", flip(block + 3), State::Damaged},
      {"version", flip(block + signature_format::kVersionOffset), State::Damaged},
      {"algorithm", flip(block + signature_format::kAlgorithmOffset), State::Damaged},
      {"block cut short", [](Bytes& b) { b.pop_back(); }, State::Damaged},
      {"bytes appended", [](Bytes& b) { b.push_back(0); }, State::Damaged},
      {"block of another package",
       [&](Bytes& b) { std::copy(other_block.begin(), other_block.end(), b.begin() + kEnd); }, State::Altered},
      {"last image size grown", flip(kHeader + kEntry + kImage + 56), State::Damaged},
  };
  for (const auto& c : cases) {
    Bytes file = signed_;
    c.alter(file);
    const SignatureFound found = Check(file);
    EXPECT_EQ(found.state, c.state) << c.what;
    // Whatever the state, RequireTrusted must refuse, even though this key's own fingerprint is
    // trusted.
    EXPECT_FALSE(signing::RequireTrusted(found, {fingerprint_}, "p.pkg")) << c.what;
  }
}

TEST_F(SignedPackage, RefusalsNameTheReason) {
  // Every refusal must carry ErrorKind::Untrusted; the lambda returns the message so that each
  // case can look for its own wording.
  auto reason = [&](const Bytes& file, const std::vector<std::string>& trusted) {
    const Status status = signing::RequireTrusted(Check(file), trusted, "p.pkg");
    EXPECT_EQ(status.error().kind, ErrorKind::Untrusted);
    return status.error().message;
  };
  EXPECT_NE(reason(Unsigned(), {fingerprint_}).find("no signature"), std::string::npos);
  // A valid signature from a key not on the list is refused with the signer's fingerprint named in
  // the message.
  EXPECT_NE(reason(signed_, {std::string(64, '0')}).find("not trusted: " + fingerprint_), std::string::npos);
  Bytes altered = signed_;
  // Inverting the last image byte (249) leaves the block intact, but its signature no longer
  // matches.
  altered[kEnd - 1] ^= 0xFF;
  EXPECT_NE(reason(altered, {fingerprint_}).find("altered"), std::string::npos);
  // Dropping the final byte cuts the block short, which is reported as damaged rather than
  // altered.
  Bytes cut(signed_.begin(), signed_.end() - 1);
  EXPECT_NE(reason(cut, {fingerprint_}).find("damaged"), std::string::npos);
}

TEST_F(SignedPackage, KeysAreNeverOverwrittenAndLooseOnesRefused) {
  const auto key = scratch_.path() / "key";
  struct stat status {};
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // An existing key file is never overwritten; generating onto it fails.
  EXPECT_FALSE(signing::GenerateKeyFiles(key));
  ASSERT_TRUE(signing::GenerateKeyFiles(scratch_.path() / "second"));
  std::filesystem::remove(scratch_.path() / "second");
  // With only the private file removed, the leftover second.pub still blocks generation, and no
  // new private file appears.
  EXPECT_FALSE(signing::GenerateKeyFiles(scratch_.path() / "second")) << "its .pub is still there";
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "second"));

  // Each of these modes lets group or others read the key. Each is refused with a hint to run
  // chmod 600, and ReadPublicKey on the same private file fails as well.
  for (const mode_t mode : {0640, 0604, 0644}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    const auto loose = signing::ReadSigningKey(key);
    ASSERT_FALSE(loose) << mode;
    EXPECT_NE(loose.error().hint.find("chmod 600"), std::string::npos);
    EXPECT_FALSE(signing::ReadPublicKey(key)) << "key show refuses it too";
  }
}

TEST_F(SignedPackage, AFolderTrustsEveryPubFileInIt) {
  // The folder now holds key, key.pub, other, other.pub and notes.txt. Only the two .pub files
  // count, and the test expects key.pub's fingerprint first.
  ASSERT_TRUE(signing::GenerateKeyFiles(scratch_.path() / "other"));
  scratch_.Write("notes.txt", std::string("not a key"));
  std::vector<std::string> trusted;
  ASSERT_TRUE(signing::AddTrustedKeys(scratch_.path(), trusted));
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0], fingerprint_);
  // A single unreadable .pub file makes the whole call fail.
  scratch_.Write("broken.pub", std::string("garbage"));
  EXPECT_FALSE(signing::AddTrustedKeys(scratch_.path(), trusted));
}

}  // namespace
}  // namespace pkgflash::test
