#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "package/firmware_package.h"
#include "runlog/log_result.h"

namespace pkgflash::runlog {

// The device behind a port name: the path it resolved to and, where the
// system keeps one, its stable name under /dev/serial/by-id.
struct Device {
  std::string path;                  // e.g. "/dev/ttyUSB0", "COM3"
  std::optional<std::string> by_id;    // e.g. "/dev/serial/by-id/usb-...-if00-port0"
  std::optional<std::string> by_path = std::nullopt;  // e.g. "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
};

// What every record of one product on one port says alike: filled once per
// port and session, copied into each record.
struct Origin {
  std::string host;          // UTF-8
  std::string tool_version;
  std::string port;          // as the operator gave it
  Device device;
  std::string package;       // the package's path as given
  std::string package_sha256;  // 64 lowercase hex digits
  // The fingerprint of the key whose valid signature the package carries;
  // empty for an unsigned package or one whose signature is not valid.
  std::string package_signer;
  // Who ran the line (--operator, or asked by the station window); none
  // when nobody said.
  std::optional<std::string> operator_name;
};

// The serial numbers one product was given: pool name -> value.
using Serials = std::map<std::string, std::uint64_t>;

// One attempt at one entry of the package.
struct EntryRecord {
  Origin origin;
  std::chrono::system_clock::time_point time;  // when the attempt ended
  std::size_t entry = 0;                        // index in the package, from 0
  TargetId target_id{};
  TextField description{};  // as loaded (Windows-1251); the log has it in UTF-8
  std::uint32_t size = 0;   // image bytes
  std::string image_sha256;
  std::optional<int> revision;  // the bootloader's, 1 or 2; none when it never answered
  std::uint32_t blocks = 0;     // blocks acknowledged
  std::uint32_t resends = 0;    // blocks sent again
  bool checked = false;         // the bootloader's image check passed
  // Revision 1: a block was acknowledged only after it had been resent, so
  // the last block's acknowledgement may be an earlier send's.
  bool last_block_unconfirmed = false;
  bool nothing_sent = false;  // an image of 0 bytes: its controller answered, no block went out
  // Its flash already held the image (the 32-bit check passed before any
  // block), so no block was sent; `checked` is true as well.
  bool skipped = false;
  Serials serials;            // the values written into this entry's image
  Result result = Result::kLogError;
  std::int64_t duration_ms = 0;
};

// One product: written after its last entry, or after the entry that failed.
struct ProductRecord {
  Origin origin;
  std::chrono::system_clock::time_point time;
  Result result = Result::kLogError;  // kProgrammed only when every entry is
  std::size_t entries_programmed = 0;
  Serials serials;  // every value this product was given, whatever entry holds it
  std::int64_t duration_ms = 0;
  std::optional<std::uint64_t> station_count;  // station mode: this port's products so far
};

// Each record as one line of JSON, without the line end. Never throws for any
// content: bytes that are not UTF-8 (a port or path from the command line)
// appear as U+FFFD.
std::string JsonLine(const EntryRecord& record);
std::string JsonLine(const ProductRecord& record);

}  // namespace pkgflash::runlog
