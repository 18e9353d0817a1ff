#pragma once

// Stores for the tests, each new and empty: a sqlite: file in a scratch
// folder, or a database of its own on the tests' PostgreSQL server (started
// by scripts/pg-test-server.sh as a ctest fixture; its URI comes in
// PKGFLASH_TEST_POSTGRES, or in the file PKGFLASH_TEST_POSTGRES_FILE names).

#include <filesystem>
#include <string>

namespace pkgflash::test {

enum class StoreKind { Sqlite, Postgres };

// "sqlite" or "postgresql", for test names.
const char* StoreKindName(StoreKind kind);

// A new, empty store, removed (file or database) when it goes. Throws, and
// so fails the test, when it cannot be made: a missing PostgreSQL server is
// a failure, never a reason to skip.
class TestStore {
 public:
  explicit TestStore(StoreKind kind);
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const std::string& uri() const { return uri_; }
  StoreKind kind() const { return kind_; }

 private:
  StoreKind kind_;
  std::string uri_;
  std::filesystem::path folder_;  // sqlite
  std::string database_;          // postgresql
};

// The URI of the tests' PostgreSQL server (its database "postgres"); throws
// when none is given.
std::string TestPostgresUri();

// `uri` (of the tests' server) naming database `name` instead.
std::string WithDatabase(const std::string& uri, const std::string& name);

}  // namespace pkgflash::test
