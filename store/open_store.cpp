#include <string>

#include "runlog/host_name.h"
#include "store/process_identity.h"
#include "store/serial_store.h"
#include "store/sqlite_store.h"
#include "store/store_uri.h"
#ifndef _WIN32
#include "store/postgres_store.h"
#endif

namespace pkgflash::store {

Expected<Holder> ThisProcessHolder(const std::string& port) {
  auto host = runlog::HostName();
  if (!host) return host.error();
  const std::int64_t pid = ThisProcessId();
  return Holder{*host, pid, ProcessStart(pid), port};
}

Expected<std::unique_ptr<SerialStore>> OpenStore(const std::string& uri) {
  if (uri.rfind("sqlite:", 0) == 0) return OpenSqliteStore(uri.substr(7), uri);
  if (uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0) {
#ifdef _WIN32
    return Error(ErrorKind::Log, "PostgreSQL stores are not available in the Windows build", MaskedUri(uri));
#else
    return OpenPostgresStore(uri);
#endif
  }
  return Error(ErrorKind::Log, "not a store: give sqlite:PATH or a postgresql:// URI", MaskedUri(uri));
}

}  // namespace pkgflash::store
