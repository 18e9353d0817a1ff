/*
 * Gives each test a new store: a SQLite file in a fresh scratch folder, or a uniquely named
 * database created on the tests' PostgreSQL server. The destructor removes whichever of the two
 * was made. The server's URI comes from the environment, and WithDatabase rewrites it to name the
 * new database.
 */
#include "tests/support/test_stores.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pkgflash::test {
namespace {

// Opens a connection for the single statement and closes it before any throw; only a result of
// PGRES_COMMAND_OK counts as success.
void Execute(const std::string& uri, const std::string& sql) {
  PGconn* connection = PQconnectdb(uri.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string words = PQerrorMessage(connection);
    PQfinish(connection);
    throw std::runtime_error("cannot connect to the tests' PostgreSQL server: " + words);
  }
  PGresult* result = PQexec(connection, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // The message is copied before PQfinish frees the connection.
  const std::string words = PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  if (!ok) throw std::runtime_error(sql + ": " + words);
}

std::string UniqueName(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps concurrent test processes apart and the counter keeps one process's stores
  // apart, as in "pkgflash_test_4321_0".
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

const char* StoreKindName(StoreKind kind) { return kind == StoreKind::Sqlite ? "sqlite" : "postgresql"; }

std::string TestPostgresUri() {
  // The variable wins over the file, and an empty value counts as unset.
  if (const char* uri = std::getenv("PKGFLASH_TEST_POSTGRES"); uri && *uri) return uri;
  const char* file = std::getenv("PKGFLASH_TEST_POSTGRES_FILE");
  if (!file || !*file) {
    throw std::runtime_error("no PostgreSQL server for the tests: PKGFLASH_TEST_POSTGRES(_FILE) is not set "
                             "(ctest starts one: scripts/pg-test-server.sh)");
  }
  std::ifstream in(file);
  std::string uri;
  // Only the file's first line is read.
  if (!std::getline(in, uri) || uri.empty()) {
    throw std::runtime_error(std::string("the tests' PostgreSQL server did not start: no URI in ") + file);
  }
  return uri;
}

std::string WithDatabase(const std::string& uri, const std::string& name) {
  // The test server's URI names its database right after "///" or the host.
  const std::size_t scheme = uri.find("://");
  const std::size_t path = uri.find('/', scheme + 3);
  const std::size_t end = uri.find('?', path);
  return uri.substr(0, path + 1) + name + (end == std::string::npos ? "" : uri.substr(end));
}

TestStore::TestStore(StoreKind kind) : kind_(kind) {
  if (kind == StoreKind::Sqlite) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pkgflash-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder for a store");
    folder_ = pattern;
    uri_ = "sqlite:" + (folder_ / "store.db").string();
  } else {
    const std::string server = TestPostgresUri();
    database_ = UniqueName("pkgflash_test");
    Execute(server, "CREATE DATABASE " + database_);
    uri_ = WithDatabase(server, database_);
  }
}

// `folder_` is set only for SQLite and `database_` only for PostgreSQL, so at most one branch
// runs.
TestStore::~TestStore() {
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  if (!database_.empty()) {
    try {
      // WITH (FORCE) ends any sessions still connected, which would otherwise block the drop.
      Execute(TestPostgresUri(), "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The server is gone (a test stopped it): nothing is left to drop.
    }
  }
}

}  // namespace pkgflash::test
