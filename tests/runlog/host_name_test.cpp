#include "runlog/host_name.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pkgflash::runlog {
namespace {

// The name ends where the system's does (no zero bytes padded in) and is
// UTF-8 that a record can hold as it is.
TEST(HostName, IsThisComputersNameInUtf8) {
  const auto name = HostName();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
  std::string json;
  EXPECT_NO_THROW(json = nlohmann::json(*name).dump());  // throws on bytes that are not UTF-8
}

}  // namespace
}  // namespace pkgflash::runlog
