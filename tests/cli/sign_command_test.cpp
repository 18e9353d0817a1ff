#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash {
namespace {

using test::Bytes;
using test::PackageBytes;
using test::RunPkgflash;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SignCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = scratch_.Write("a.pkg", PackageBytes{}.Header("pack", 1).Entry(1, "one", 100).bytes);
    key_ = (scratch_.path() / "k").string();
    const auto made = RunPkgflash({"key", "generate", "--out", key_});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto shown = RunPkgflash({"key", "show", key_ + ".pub"});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    fingerprint_ = shown.out.substr(0, 64);
    ASSERT_EQ(RunPkgflash({"key", "show", key_}).out, shown.out) << "the private key names the same fingerprint";
    ASSERT_TRUE(Contains(made.out, fingerprint_));
  }

  test::ScratchDir scratch_;
  std::filesystem::path package_;
  std::string key_;
  std::string fingerprint_;
};

TEST_F(SignCommand, SignedPackageVerifiesAndInfoShowsTheSigner) {
  const auto before = RunPkgflash({"info", package_.string()});
  EXPECT_TRUE(Contains(before.out, "signature: none\n"));
  EXPECT_EQ(nlohmann::json::parse(RunPkgflash({"info", "--json", package_.string()}).out)["signature"], nullptr);

  const auto unsigned_verify = RunPkgflash({"verify", package_.string(), "--trust", key_ + ".pub"});
  EXPECT_EQ(unsigned_verify.exit_status, 8);
  EXPECT_TRUE(Contains(unsigned_verify.err, "no signature")) << unsigned_verify.err;

  const auto sign = RunPkgflash({"sign", package_.string(), "--key", key_});
  ASSERT_EQ(sign.exit_status, 0) << sign.err;
  EXPECT_FALSE(Contains(sign.out + sign.err, "PRIVATE")) << "the key is never printed";

  const auto verify = RunPkgflash({"verify", package_.string(), "--trust", scratch_.path().string()});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_EQ(verify.out, fingerprint_ + "\n");

  const auto after = RunPkgflash({"info", package_.string()});
  EXPECT_EQ(after.out, [&] {
    std::string expected = before.out;
    return expected.replace(expected.find("none"), 4, fingerprint_ + " (valid)");
  }()) << "the package shows as before, with its signer";
  EXPECT_TRUE(after.err.empty()) << "a signature block is not stray bytes: " << after.err;
  const auto json = nlohmann::json::parse(RunPkgflash({"info", "--json", package_.string()}).out);
  EXPECT_EQ(json["signature"], (nlohmann::json{{"fingerprint", fingerprint_}, {"valid", true}}));

  const auto other = (scratch_.path() / "other").string();
  ASSERT_EQ(RunPkgflash({"key", "generate", "--out", other}).exit_status, 0);
  const auto untrusted = RunPkgflash({"verify", package_.string(), "--trust", other + ".pub"});
  EXPECT_EQ(untrusted.exit_status, 8);
  EXPECT_TRUE(Contains(untrusted.err, "not trusted: " + fingerprint_)) << untrusted.err;

  Bytes altered = test::ReadFile(package_);
  altered[50 + 60 + 99] ^= 1;  // the image's last byte
  scratch_.Write("a.pkg", altered);
  const auto refused = RunPkgflash({"verify", package_.string(), "--trust", key_ + ".pub"});
  EXPECT_EQ(refused.exit_status, 8);
  EXPECT_TRUE(Contains(refused.err, "altered")) << refused.err;
  EXPECT_TRUE(Contains(RunPkgflash({"info", package_.string()}).out, "signature: invalid\n"));
  EXPECT_EQ(nlohmann::json::parse(RunPkgflash({"info", "--json", package_.string()}).out)["signature"]["valid"], false);
}

TEST_F(SignCommand, KeysAreNotOverwrittenAndLooseOnesRefused) {
  const auto again = RunPkgflash({"key", "generate", "--out", key_});
  EXPECT_NE(again.exit_status, 0);
  EXPECT_TRUE(Contains(again.err, "already exists"));

  const Bytes original = test::ReadFile(package_);
  ASSERT_EQ(::chmod(key_.c_str(), 0640), 0);
  const auto loose = RunPkgflash({"sign", package_.string(), "--key", key_});
  EXPECT_NE(loose.exit_status, 0);
  EXPECT_TRUE(Contains(loose.err, "chmod 600")) << loose.err;
  EXPECT_FALSE(Contains(loose.out + loose.err, "PRIVATE"));
  EXPECT_EQ(test::ReadFile(package_), original);
}

// A private key that group or others may read is refused by every command
// that reads it, exit status 2, with the command that mends it.
TEST_F(SignCommand, ALooseKeyIsRefusedWithTheCommandThatFixesIt) {
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    ASSERT_EQ(::chmod(key_.c_str(), mode), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sign", package_.string(), "--key", key_}, {"key", "show", key_}}) {
      const auto refused = RunPkgflash(command);
      EXPECT_EQ(refused.exit_status, 2) << command[0] << " " << std::oct << mode;
      EXPECT_TRUE(Contains(refused.err, "Run: chmod 600 '" + key_ + "'")) << refused.err;
      EXPECT_FALSE(Contains(refused.out + refused.err, "PRIVATE"));
    }
  }
}

// What follows the last entry: a block is replaced quietly; anything else is
// left out of the signed package with a warning that counts it.
TEST_F(SignCommand, StrayBytesAfterTheLastEntryAreLeftOutWithAWarning) {
  const Bytes original = test::ReadFile(package_);
  const auto once = (scratch_.path() / "once.pkg").string();
  ASSERT_EQ(RunPkgflash({"sign", package_.string(), "--key", key_, "--out", once}).exit_status, 0);
  const Bytes signed_once = test::ReadFile(once);
  const Bytes block(signed_once.begin() + static_cast<std::ptrdiff_t>(original.size()), signed_once.end());
  const Bytes junk = {'j', 'u', 'n', 'k', '!'};
  struct Case {
    const char* name;
    Bytes after;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"an old block", block, ""},
      {"five stray bytes", junk, "5 bytes after the last entry that were not a signature block were left out of the "
                                 "signed package"},
      {"a block cut short", Bytes(block.begin(), block.end() - 1), "147 bytes after the last entry"},
      {"a block and three bytes", [&] { Bytes b = block; b.insert(b.end(), {1, 2, 3}); return b; }(),
       "3 bytes after the last entry"},
  };
  for (const Case& c : cases) {
    Bytes file = original;
    file.insert(file.end(), c.after.begin(), c.after.end());
    const auto path = scratch_.Write("stray.pkg", file);
    const auto signed_run = RunPkgflash({"sign", path.string(), "--key", key_});
    ASSERT_EQ(signed_run.exit_status, 0) << c.name << ": " << signed_run.err;
    if (c.warning.empty()) {
      EXPECT_FALSE(Contains(signed_run.err, "warning")) << c.name << ": " << signed_run.err;
    } else {
      EXPECT_TRUE(Contains(signed_run.err, "warning: " + c.warning)) << c.name << ": " << signed_run.err;
    }
    EXPECT_EQ(test::ReadFile(path).size(), signed_once.size()) << c.name;
    const auto verified = RunPkgflash({"verify", path.string(), "--trust", key_ + ".pub"});
    EXPECT_EQ(verified.exit_status, 0) << c.name << ": " << verified.err;
  }
}

TEST_F(SignCommand, AnInterruptedSignLeavesTheOldFileWhole) {
  PackageBytes large;
  large.Header("large", 16);
  for (std::uint8_t i = 0; i < 16; ++i) large.Entry(i, "image", 500000, i);
  scratch_.Write("a.pkg", large.bytes);
  const auto signed_copy = (scratch_.path() / "signed.pkg").string();
  ASSERT_EQ(RunPkgflash({"sign", package_.string(), "--key", key_, "--out", signed_copy}).exit_status, 0);
  const Bytes signed_bytes = test::ReadFile(signed_copy);

  std::mt19937 random(22);
  for (int trial = 0; trial < 20; ++trial) {
    scratch_.Write("a.pkg", large.bytes);
    test::ChildProcess sign(test::kPkgflash, {"sign", package_.string(), "--key", key_});
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    sign.Signal(SIGKILL);
    sign.Wait();
    const Bytes now = test::ReadFile(package_);
    EXPECT_TRUE(now == large.bytes || now == signed_bytes) << "trial " << trial << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace pkgflash
