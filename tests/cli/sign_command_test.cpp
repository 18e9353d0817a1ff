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
