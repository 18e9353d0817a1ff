/*
 * Test file helpers: each ScratchDir makes its own folder under the system temp directory, writes
 * named files into it in binary mode, and deletes the folder with all contents when destroyed;
 * ReadFile returns a whole file as bytes.
 */
#include "tests/package/package_bytes.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace pkgflash::test {

ScratchDir::ScratchDir() {
  // The static counter keeps names distinct within one process even if random_device repeats a
  // value; the random part keeps parallel test processes apart.
  static std::atomic<int> serial{0};
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("pkgflash-test-" + std::to_string(random()) + "-" + std::to_string(serial++));
  // This overload throws on failure, so a ScratchDir never exists without its folder.
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::Write(const std::string& name, const Bytes& bytes) const {
  const auto file = path_ / name;
  // An existing file of the same name is truncated, which lets tests rewrite one "case.pkg" for
  // every case.
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::filesystem::path ScratchDir::Write(const std::string& name, const std::string& text) const {
  return Write(name, Bytes(text.begin(), text.end()));
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // istreambuf_iterator reads raw bytes, including whitespace and zeros, up to end of file.
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pkgflash::test
