#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pkgflash {

// The SHA-256 of `bytes` as 64 lowercase hex digits; nothing if the hash
// library fails.
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes);

// The SHA-256 of bytes that arrive piece by piece (a file read as a stream),
// the same as Sha256Hex of all of them at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  // The digest of everything added, as 64 lowercase hex digits; nothing if
  // the hash library failed at any point. Ends the stream.
  std::optional<std::string> FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pkgflash
