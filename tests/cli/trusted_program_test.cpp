// `program` and `station` with trusted keys, a pinned digest and the
// machine-wide folder, end to end against the simulated product.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "digest/sha256.h"
#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

// The one target every product in this fixture presents: an id filled with 0x11, the same byte
// passed first to the package's single Entry.
const sim::TargetId kTarget = [] {
  sim::TargetId t;
  t.fill(0x11);
  return t;
}();

// Each test starts with one package in two forms, unsigned and signed with the generated key "k".
// It also has a second key pair, "other", that signed nothing, and the fingerprint of "k" that
// signed runs must log.
class TrustedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    PackageBytes bytes;
    bytes.Header("demo", 1).Entry(0x11, "ctrl", 800, 5);
    // The last 800 bytes, the size given to Entry, are kept as the image the product's flash must
    // hold after a run; this holds only while that entry's payload ends the package.
    image_.assign(bytes.bytes.end() - 800, bytes.bytes.end());
    unsigned_ = scratch_.Write("unsigned.pkg", bytes.bytes).string();
    signed_ = (scratch_.path() / "signed.pkg").string();
    for (const char* name : {"k", "other"}) {
      // `key generate` is given a path with no extension; the public half is then used as that
      // path plus ".pub".
      ASSERT_EQ(RunPkgflash({"key", "generate", "--out", (scratch_.path() / name).string()}).exit_status, 0);
    }
    key_ = (scratch_.path() / "k").string();
    ASSERT_EQ(RunPkgflash({"sign", unsigned_, "--key", key_, "--out", signed_}).exit_status, 0);
    // Only the first 64 characters of `key show` are kept; that is the text each log record's
    // package_signer must equal.
    fingerprint_ = RunPkgflash({"key", "show", key_ + ".pub"}).out.substr(0, 64);
  }

  // Every call makes a new product, so each run starts with no events; a failed start is recorded,
  // but the product is still returned.
  std::unique_ptr<sim::SimulatedProduct> StartProduct() {
    auto product = std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{kTarget});
    std::string error;
    if (!product->Start(&error)) ADD_FAILURE() << error;
    return product;
  }

  ScratchDir scratch_;
  Bytes image_;
  std::string unsigned_, signed_, key_, fingerprint_;
};

TEST_F(TrustedProgram, ASignedPackageIsProgrammedAndItsSignerLogged) {
  auto product = StartProduct();
  const std::string log = (scratch_.path() / "runs.jsonl").string();
  ChildProcess run(kPkgflash, {"program", signed_, "--port", product->port_path(), "--trust", key_ + ".pub",
                               "--log", log});
  ASSERT_TRUE(run.Wait(30s));
  ASSERT_EQ(run.exit_status(), 0) << run.err();
  EXPECT_TRUE(product->FlashHoldsImage(kTarget, image_));
  std::ifstream in(log);
  int records = 0;
  // The counter grows once per line read, so it ends as the number of records; every one of them
  // must carry the signer.
  for (std::string line; std::getline(in, line); ++records) {
    EXPECT_EQ(nlohmann::json::parse(line).at("package_signer"), fingerprint_) << line;
  }
  // One record for the single entry and one for the product makes two.
  EXPECT_EQ(records, 2);  // the entry and the product
}

TEST_F(TrustedProgram, AnUnsignedRunLogsNoSigner) {
  auto product = StartProduct();
  const std::string log = (scratch_.path() / "runs.jsonl").string();
  ChildProcess run(kPkgflash, {"program", unsigned_, "--port", product->port_path(), "--log", log});
  ASSERT_TRUE(run.Wait(30s));
  ASSERT_EQ(run.exit_status(), 0) << run.err();
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // at() throws when the key is absent, so package_signer must be present and null, not left out.
  EXPECT_TRUE(nlohmann::json::parse(line).at("package_signer").is_null()) << line;
}

TEST_F(TrustedProgram, RefusedPackagesNeverReachTheProduct) {
  // This is the digest of the signed file, so the unsigned package never matches it, while the
  // signed one does in the last run.
  const std::string right_sha = *Sha256Hex(ReadFile(signed_));
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    const char* reason;
  } cases[] = {
      {"unsigned with --trust", {"program", unsigned_, "--trust", key_ + ".pub"}, "no signature"},
      {"signed by an untrusted key", {"program", signed_, "--trust", (scratch_.path() / "other.pub").string()},
       "not trusted"},
      {"another package than the pinned one", {"program", unsigned_, "--package-sha256", right_sha}, "not the pinned"},
      {"station, unsigned with --trust", {"station", unsigned_, "--trust", key_ + ".pub"}, "no signature"},
      {"station, another package than the pinned one", {"station", unsigned_, "--package-sha256", right_sha},
       "not the pinned"},
  };
  for (const auto& c : cases) {
    auto product = StartProduct();
    std::vector<std::string> arguments = c.arguments;
    // The port is put last, after each case's own arguments.
    arguments.insert(arguments.end(), {"--port", product->port_path()});
    // Each refusal must exit with 8 and name its reason. The fresh product must have seen no event
    // at all, so the check comes before the port is used.
    const ProcessResult result = test::Run(kPkgflash, arguments, 30s);
    EXPECT_EQ(result.exit_status, 8) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
    EXPECT_TRUE(product->Events().empty()) << c.what << ": the product saw a request";
  }
  auto product = StartProduct();
  // With the matching file and the same digest the run succeeds, which shows the two pin cases
  // failed on the mismatch alone.
  const ProcessResult pinned =
      test::Run(kPkgflash, {"program", signed_, "--package-sha256", right_sha, "--port", product->port_path()}, 30s);
  EXPECT_EQ(pinned.exit_status, 0) << pinned.err;
}

// The program built with a machine-wide folder of its own (tests/cli/CMakeLists.txt).
const std::filesystem::path kMachineFolder = PKGFLASH_TEST_MACHINE_KEYS;

// This uses the separate policy build, whose folder lies outside the scratch directory. The test
// clears the folder first, so nothing left by an earlier run counts, and removes it at the end.
TEST_F(TrustedProgram, TheMachineWideFolderIsInForceWithoutTrust) {
  std::filesystem::remove_all(kMachineFolder);
  std::filesystem::create_directories(kMachineFolder);
  // With one public key in the folder, unsigned packages are refused even though no --trust is
  // given.
  std::filesystem::copy_file(key_ + ".pub", kMachineFolder / "line.pub");
  {
    auto product = StartProduct();
    const ProcessResult refused =
        test::Run(PKGFLASH_POLICY_EXECUTABLE, {"program", unsigned_, "--port", product->port_path()}, 30s);
    EXPECT_EQ(refused.exit_status, 8) << refused.err;
    // The refusal must name the folder that caused it.
    EXPECT_NE(refused.err.find(kMachineFolder.string()), std::string::npos) << refused.err;
    EXPECT_TRUE(product->Events().empty());
  }
  {
    // --trust adds keys; it does not lift the machine's policy.
    auto product = StartProduct();
    const ProcessResult refused = test::Run(PKGFLASH_POLICY_EXECUTABLE,
                                      {"program", signed_, "--port", product->port_path(), "--trust",
                                       (scratch_.path() / "other.pub").string()},
                                      30s);
    // The package is signed by "k", the key in the folder, so the run succeeds even though --trust
    // names only "other".
    EXPECT_EQ(refused.exit_status, 0) << "signed by the machine's key: " << refused.err;
    const ProcessResult station = test::Run(PKGFLASH_POLICY_EXECUTABLE, {"station", unsigned_, "--port", product->port_path()}, 30s);
    // The station front end keeps the same policy: an unsigned package is refused with 8.
    EXPECT_EQ(station.exit_status, 8) << station.err;
  }
  // With the folder gone, the same unsigned run succeeds again.
  std::filesystem::remove_all(kMachineFolder);
  auto product = StartProduct();
  EXPECT_EQ(test::Run(PKGFLASH_POLICY_EXECUTABLE, {"program", unsigned_, "--port", product->port_path()}, 30s).exit_status, 0)
      << "an empty machine holds no policy";
}

}  // namespace
}  // namespace pkgflash::test
