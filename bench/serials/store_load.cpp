// For bench/serials/serials.sh:
//   serials_bench_store create STORE POOL FIRST LAST   makes a pool
//   serials_bench_store reserve STORE POOL SECONDS     reserves one value after
//     another (each a committed transaction of its own) until SECONDS pass and
//     prints the count; the values stay reserved, void once it is gone
#include <chrono>
#include <cstdio>
#include <string>

#include "store/serial_store.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: serials_bench_store create STORE POOL FIRST LAST | reserve STORE POOL SECONDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto store = pkgflash::store::OpenStore(argv[2]);
  if (!store) {
    std::fprintf(stderr, "serials_bench_store: %s\n", store.error().message.c_str());
    return 1;
  }
  if (mode == "create" && argc == 6) {
    const auto made = (*store)->CreatePool(argv[3], std::stoull(argv[4]), std::stoull(argv[5]));
    if (!made) std::fprintf(stderr, "serials_bench_store: %s\n", made.error().message.c_str());
    return made ? 0 : 1;
  }
  const auto holder = pkgflash::store::ThisProcessHolder("bench");
  if (!holder) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[4]));
  long count = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto reserved = (*store)->Reserve({argv[3]}, *holder);
    if (!reserved) {
      std::fprintf(stderr, "serials_bench_store: %s\n", reserved.error().message.c_str());
      return 1;
    }
    count += 1;
  }
  std::printf("%ld\n", count);
  return 0;
}
