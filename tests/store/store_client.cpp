// A process that uses a store, for the tests that need several processes or
// one that dies:
//   store_client URI hold POOL...   reserves one value of each pool, prints
//                                   "POOL=VALUE" lines and "held", then waits
//                                   to be killed
//   store_client URI churn POOL N   N times: reserves one value and, by the
//                                   value modulo 3, marks it used through a
//                                   programmed product record, gives it back
//                                   or voids it; prints "used V", "released V"
//                                   or "void V" for each
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runlog/log_records.h"
#include "store/serial_store.h"

namespace {

using namespace pkgflash;

int Fail(const Error& error) {
  std::fprintf(stderr, "store_client: %s: %s\n", error.context.c_str(), error.message.c_str());
  return 1;
}

runlog::ProductRecord Programmed(const std::string& pool, std::uint64_t value) {
  runlog::ProductRecord record;
  record.origin.host = "test-host";
  record.origin.tool_version = "test";
  record.origin.port = "/dev/test";
  record.origin.device.path = "/dev/test";
  record.origin.package = "product.pkg";
  record.origin.package_sha256 = std::string(64, '0');
  record.time = std::chrono::system_clock::now();
  record.result = runlog::Result::kProgrammed;
  record.entries_programmed = 1;
  record.serials[pool] = value;
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: store_client URI hold POOL... | URI churn POOL N\n");
    return 2;
  }
  const std::string uri = argv[1];
  const std::string mode = argv[2];
  auto store = store::OpenStore(uri);
  if (!store) return Fail(store.error());
  auto holder = store::ThisProcessHolder("/dev/test");
  if (!holder) return Fail(holder.error());
  if (mode == "hold") {
    std::vector<std::string> pools(argv + 3, argv + argc);
    auto reserved = (*store)->Reserve(pools, *holder);
    if (!reserved) return Fail(reserved.error());
    for (const auto& reservation : *reserved) std::printf("%s=%llu\n", reservation.pool.c_str(),
                                                           static_cast<unsigned long long>(reservation.value));
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "churn" && argc == 5) {
    const std::string pool = argv[3];
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      auto reserved = (*store)->Reserve({pool}, *holder);
      if (!reserved) return Fail(reserved.error());
      const store::Reservation reservation = reserved->front();
      Status status;
      const char* what = "";
      switch (reservation.value % 3) {
        case 0:
          status = (*store)->Append(Programmed(pool, reservation.value));
          what = "used";
          break;
        case 1:
          status = (*store)->Release({reservation});
          what = "released";
          break;
        default:
          status = (*store)->Void({reservation});
          what = "void";
          break;
      }
      if (!status) return Fail(status.error());
      std::printf("%s %llu\n", what, static_cast<unsigned long long>(reservation.value));
    }
    return 0;
  }
  std::fprintf(stderr, "store_client: unknown mode %s\n", mode.c_str());
  return 2;
}
