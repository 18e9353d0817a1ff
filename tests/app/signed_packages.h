#pragma once

#include <filesystem>
#include <string>

#include "tests/package/package_bytes.h"

namespace pkgflash::test {

// A key pair made for one test: `private_key` (mode 0600) and its `.pub`.
struct TestKey {
  std::filesystem::path private_key;
  std::filesystem::path public_key;
  std::string fingerprint;  // 64 hex digits
};
TestKey MakeTestKey(const std::filesystem::path& folder, const std::string& name);

// `package` (nothing after its last entry) with a signature block by `key`.
Bytes Signed(const Bytes& package, const TestKey& key);

}  // namespace pkgflash::test
