// A store that cannot be opened or written: the store's own words, exit
// status 7's kind, and never a password.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/serial_store.h"
#include "store/store_uri.h"
#include "tests/support/child_process.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

std::string TextOf(const Error& error) { return error.context + ": " + error.message + " " + error.hint; }

TEST(StoreUri, PasswordsAreMasked) {
  const struct {
    std::string uri, masked, password;
  } cases[] = {
      {"postgresql://line:s3cret@db.factory/serials", "postgresql://line:***@db.factory/serials", "s3cret"},
      {"postgresql://line@db.factory/serials?password=s3cret&sslmode=require",
       "postgresql://line@db.factory/serials?password=***&sslmode=require", "s3cret"},
      {"postgresql://line:p@ss@db/serials", "postgresql://line:***@db/serials", "p@ss"},
      {"postgresql:///serials?host=/run/pg", "postgresql:///serials?host=/run/pg", ""},
      {"sqlite:/var/lib/pkgflash/a:b@c.db", "sqlite:/var/lib/pkgflash/a:b@c.db", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::MaskedUri(c.uri), c.masked) << c.uri;
    // A library's message that echoes the URI, or the password alone.
    const std::string words = store::WithoutPassword("failed for " + c.uri + " (" + c.password + ")", c.uri);
    EXPECT_EQ(words, "failed for " + c.masked + " (" + (c.password.empty() ? "" : "***") + ")") << c.uri;
  }
}

TEST(StoreOpen, FailuresGiveTheStoresOwnWords) {
  const struct {
    std::string uri, words;
    ErrorKind kind;
  } cases[] = {
      {"sqlite:/nonexistent-folder/store.db", "unable to open database file", ErrorKind::Log},
      {"sqlite:", "no file", ErrorKind::Log},
      {"postgresql://line:s3cret@/serials?host=/nonexistent-socket-folder", "/nonexistent-socket-folder",
       ErrorKind::Log},
      {"mysql://db/serials", "not a store", ErrorKind::Log},
  };
  for (const auto& c : cases) {
    auto opened = store::OpenStore(c.uri);
    ASSERT_FALSE(opened) << c.uri;
    EXPECT_EQ(opened.error().kind, c.kind) << c.uri;
    EXPECT_NE(TextOf(opened.error()).find(c.words), std::string::npos) << TextOf(opened.error());
    EXPECT_EQ(TextOf(opened.error()).find("s3cret"), std::string::npos) << TextOf(opened.error());
  }
  // A wrong password, against a real server that asks for one.
  const std::string server = TestPostgresUri();
  auto wrong = store::OpenStore(WithDatabase(server, "postgres") + "&user=nosuchrole&password=s3cret");
  ASSERT_FALSE(wrong);
  EXPECT_NE(TextOf(wrong.error()).find("nosuchrole"), std::string::npos) << TextOf(wrong.error());
  EXPECT_EQ(TextOf(wrong.error()).find("s3cret"), std::string::npos) << TextOf(wrong.error());
}

// A server of the test's own, stopped while a store is open on it.
TEST(StoreOpen, AServerStoppedMidUseGivesItsWords) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pkgflash-pg-" + std::to_string(::getpid()));
  const ProcessResult started = test::Run("/bin/bash", {PG_TEST_SERVER_SCRIPT, "start", dir.string()}, 120s);
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const std::string uri = started.out.substr(0, started.out.find('\n'));
  {
    auto opened = store::OpenStore(uri);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE((*opened)->CreatePool("serial", 1, 10));
    auto holder = store::ThisProcessHolder("/dev/ttyUSB0");
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*opened)->Reserve({"serial"}, *holder));
    const ProcessResult stopped = test::Run("/bin/bash", {PG_TEST_SERVER_SCRIPT, "stop", dir.string()}, 120s);
    ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
    auto reserved = (*opened)->Reserve({"serial"}, *holder);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().kind, ErrorKind::Log);
    EXPECT_NE(reserved.error().message.find("cannot reserve serial numbers: "), std::string::npos);
    EXPECT_GT(reserved.error().message.size(), std::string("cannot reserve serial numbers: ").size() + 5)
        << reserved.error().message;
  }
  auto down = store::OpenStore(uri);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("cannot connect to the store: "), std::string::npos) << down.error().message;
}

}  // namespace
}  // namespace pkgflash::test
