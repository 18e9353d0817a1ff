/*
 * Builds bootloader packets and frames and speaks them over a raw serial line. A packet carries
 * its length and a CRC-16/MODBUS in its first four bytes, then "BOOT", the 16-byte id and a
 * command word, all little-endian. Seal fills in the length and CRC, so it must run after the body
 * is complete. Frame wraps a packet in start and end markers and escapes 0x1B. BootClient::Receive
 * undoes this byte by byte, keeping its escape and frame state across calls so that one frame may
 * span several calls.
 */
#include "tests/avr/boot_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pkgflash::tests::avr {

namespace {

// Little-endian: 0x1234 appends 0x34, then 0x12.
void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The CRC is taken with its own two bytes zeroed, which is how Receive checks it; a 26-byte probe
// gets 26, 0 as its length bytes.
Bytes Seal(Bytes packet) {
  packet[0] = static_cast<std::uint8_t>(packet.size() & 0xFF);
  packet[1] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[2] = packet[3] = 0;
  const std::uint16_t crc = Crc16Modbus(packet);
  packet[2] = static_cast<std::uint8_t>(crc & 0xFF);
  packet[3] = static_cast<std::uint8_t>(crc >> 8);
  return packet;
}

Bytes Header(const Id& id, std::uint16_t command) {
  Bytes p{0, 0, 0, 0, 'B', 'O', 'O', 'T'};
  p.insert(p.end(), id.begin(), id.end());
  Put16(p, command);
  return p;
}

// Any baud not listed falls back to 115200.
speed_t SpeedCode(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
  }
}

}  // namespace

Id IdOf(const std::string& text) {
  Id id(16, 0);
  // Text longer than 16 bytes is cut off; shorter text is padded with zeros.
  for (std::size_t i = 0; i < text.size() && i < 16; ++i) id[i] = static_cast<std::uint8_t>(text[i]);
  return id;
}

std::uint16_t Crc16Modbus(const Bytes& bytes) {
  // Starts at 0xFFFF and shifts right with 0xA001, with no final inversion.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

Bytes ProbePacket(const Id& id) { return Seal(Header(id, 0x0000)); }

Bytes WriteBlockPacket(const Id& id, std::uint16_t block, const Bytes& data256) {
  Bytes p = Header(id, 0x0003);
  Put16(p, block);
  p.insert(p.end(), data256.begin(), data256.end());
  // The 26 header bytes, 2 for the block number and 256 of data make 284; shorter data is padded
  // with zeros and longer data is cut.
  p.resize(284, 0);
  return Seal(p);
}

Bytes CheckImagePacket(const Id& id, std::uint32_t size, std::uint16_t crc) {
  Bytes p = Header(id, 0x0004);
  // The 32-bit size goes low word first; 26 + 6 bytes gives a 32-byte packet.
  Put16(p, static_cast<std::uint16_t>(size & 0xFFFF));
  Put16(p, static_cast<std::uint16_t>(size >> 16));
  Put16(p, crc);
  return Seal(p);
}

Bytes Frame(const Bytes& packet) {
  // 0xFF followed by the escape byte and 0x1D marks the start; a literal 0x1B inside the packet
  // becomes 0x1B 0x1C.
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

BootClient::~BootClient() {
  if (fd_ >= 0) close(fd_);
}

bool BootClient::Open(const std::string& path, unsigned baud, std::string& error) {
  // The descriptor is non-blocking, so read and write return at once and Send and Receive do their
  // waiting with poll.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    error = std::string("tcgetattr: ") + std::strerror(errno);
    return false;
  }
  // Raw mode passes every byte, 0x1B included, without line processing.
  cfmakeraw(&t);
  cfsetispeed(&t, SpeedCode(baud));
  cfsetospeed(&t, SpeedCode(baud));
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    error = std::string("tcsetattr: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void BootClient::Send(const Bytes& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = write(fd_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd p{fd_, POLLOUT, 0};
      // A full buffer, an interrupted write or a zero-byte write waits up to 10 ms for room and
      // then retries.
      poll(&p, 1, 10);
    }
  }
}

std::optional<Reply> BootClient::Receive(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint8_t b = 0;
    const ssize_t n = read(fd_, &b, 1);
    if (n == 1) {
      // After 0x1B, a 0x1C inside a frame is a literal 0x1B, a 0x1D starts a new frame and drops
      // any partial one, and anything else is dropped.
      if (escape_) {
        escape_ = false;
        if (b == 0x1C && in_frame_) {
          packet_.push_back(0x1B);
        } else if (b == 0x1D) {
          in_frame_ = true;
          packet_.clear();
          continue;
        } else {
          continue;
        }
      } else if (b == 0x1B) {
        escape_ = true;
        continue;
      } else if (in_frame_) {
        packet_.push_back(b);
      } else {
        continue;
      }
      if (packet_.size() >= 2) {
        // The first two bytes give the length; the frame ends once that many bytes have arrived,
        // or at 286 bytes whatever the length says.
        const std::size_t length = packet_[0] | (packet_[1] << 8);
        if (packet_.size() >= length || packet_.size() >= 286) {
          in_frame_ = false;
          Reply r;
          r.packet = packet_;
          // Only a packet of at least the 26-byte header and exactly its stated length can be
          // valid; any other comes back with valid false.
          if (length >= 26 && packet_.size() == length) {
            Bytes zeroed = packet_;
            zeroed[2] = zeroed[3] = 0;
            r.valid = Crc16Modbus(zeroed) == (packet_[2] | (packet_[3] << 8)) &&
                      std::memcmp(packet_.data() + 4, "BOOT", 4) == 0;
          }
          return r;
        }
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // With no byte waiting, give up once the deadline from the call has passed; otherwise poll for
    // input for up to the time left.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::optional<Reply> BootClient::Exchange(const Bytes& frame, std::chrono::milliseconds limit) {
  // Receive returns the first complete frame it reads, which may be one that arrived before this
  // send.
  Send(frame);
  return Receive(limit);
}

}  // namespace pkgflash::tests::avr
