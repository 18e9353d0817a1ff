#pragma once

// A client of the bootloader written from the protocol's description alone,
// so that the simulated product is checked against the protocol and not
// against its own encoder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace boot_client {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 16>;

inline std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      if (((crc ^ byte) & 1) != 0) {
        crc = static_cast<std::uint16_t>((crc >> 1) ^ 0xA001);
      } else {
        crc = static_cast<std::uint16_t>(crc >> 1);
      }
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
}

inline void Put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v & 0xFF);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline std::uint16_t Get16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

// length, crc, "BOOT", target id, command [, block, data]; sealed unless told otherwise.
// A length below the header's cuts the header short.
inline Bytes Packet(const Id& id, std::uint16_t command, std::size_t length) {
  Bytes p(length < 26 ? 26 : length, 0);
  Put16(p, 0, static_cast<std::uint16_t>(length));
  p[4] = 'B';
  p[5] = 'O';
  p[6] = 'O';
  p[7] = 'T';
  for (std::size_t i = 0; i < 16; ++i) p[8 + i] = id[i];
  Put16(p, 24, command);
  p.resize(length);
  return p;
}

inline Bytes Seal(Bytes p) {
  Put16(p, 2, 0);
  Put16(p, 2, Crc(p.data(), p.size()));
  return p;
}

inline Bytes Probe(const Id& id) { return Seal(Packet(id, 0x0000, 26)); }

inline Bytes WriteBlock(const Id& id, std::uint16_t block, const Bytes& data) {
  Bytes p = Packet(id, 0x0003, 284);
  Put16(p, 26, block);
  for (std::size_t i = 0; i < 256 && i < data.size(); ++i) p[28 + i] = data[i];
  return Seal(p);
}

inline Bytes Frame(const Bytes& packet) {
  Bytes f{0xFF, 0x1B, 0x1D};
  for (std::uint8_t b : packet) {
    if (b == 0x1B) {
      f.push_back(0x1B);
      f.push_back(0x1C);
    } else {
      f.push_back(b);
    }
  }
  f.push_back(0xFF);
  return f;
}

inline bool Valid(Bytes p) {
  if (p.size() < 26 || Get16(p, 0) < 26 || Get16(p, 0) != p.size()) return false;
  const std::uint16_t kept = Get16(p, 2);
  Put16(p, 2, 0);
  return Crc(p.data(), p.size()) == kept && p[4] == 'B' && p[5] == 'O' && p[6] == 'O' &&
         p[7] == 'T';
}

// Receives frames as the tool's receiver does, but keeps every completed
// packet (valid or not) so that a test sees all that came.
class Reader {
 public:
  void Feed(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = bytes[i];
      if (escape_) {
        escape_ = false;
        if (b == 0x1D) {
          open_ = true;
          packet_.clear();
        } else if (b == 0x1C && open_) {
          Store(0x1B);
        }
      } else if (b == 0x1B) {
        escape_ = true;
      } else if (open_) {
        Store(b);
      }
    }
  }
  void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }

  std::vector<Bytes> packets;

 private:
  void Store(std::uint8_t b) {
    packet_.push_back(b);
    if (packet_.size() >= 286) {
      open_ = false;
      packet_.clear();
    } else if (packet_.size() >= 2 && packet_.size() >= Get16(packet_, 0)) {
      open_ = false;
      packets.push_back(packet_);
      packet_.clear();
    }
  }
  Bytes packet_;
  bool open_ = false;
  bool escape_ = false;
};

}  // namespace boot_client
