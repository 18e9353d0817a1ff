#include "tests/support/boot_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boot_client {
namespace {

constexpr std::size_t kHeader = 26;
constexpr std::size_t kLongestPacket = 286;

bool RateCode(unsigned baud, speed_t& code) {
  switch (baud) {
    case 1200: code = B1200; return true;
    case 2400: code = B2400; return true;
    case 4800: code = B4800; return true;
    case 9600: code = B9600; return true;
    case 19200: code = B19200; return true;
    case 38400: code = B38400; return true;
    case 57600: code = B57600; return true;
    case 115200: code = B115200; return true;
    case 230400: code = B230400; return true;
    case 500000: code = B500000; return true;
    case 1000000: code = B1000000; return true;
    default: return false;
  }
}

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count) {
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

Id IdOf(const std::string& text) {
  Id id{};
  for (std::size_t i = 0; i < text.size() && i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(text[i]);
  return id;
}

Bytes Packet(const Id& id, std::uint16_t command, std::size_t length) {
  Bytes p(length < kHeader ? kHeader : length, 0);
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

Bytes Seal(Bytes p) {
  Put16(p, 2, 0);
  Put16(p, 2, Crc(p.data(), p.size()));
  return p;
}

Bytes ProbePacket(const Id& id) { return Seal(Packet(id, 0x0000, kHeader)); }

Bytes WriteBlockPacket(const Id& id, std::uint16_t block, const Bytes& data) {
  Bytes p = Packet(id, 0x0003, 284);
  Put16(p, 26, block);
  for (std::size_t i = 0; i < 256 && i < data.size(); ++i) p[28 + i] = data[i];
  return Seal(p);
}

Bytes CheckImagePacket(const Id& id, std::uint32_t size, std::uint16_t crc) {
  Bytes p = Packet(id, 0x0004, 32);
  Put16(p, 26, static_cast<std::uint16_t>(size & 0xFFFF));
  Put16(p, 28, static_cast<std::uint16_t>(size >> 16));
  Put16(p, 30, crc);
  return Seal(p);
}

Bytes Frame(const Bytes& packet) {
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

bool Valid(const Bytes& packet) {
  if (packet.size() < kHeader || Get16(packet, 0) < kHeader || Get16(packet, 0) != packet.size()) return false;
  Bytes zeroed = packet;
  Put16(zeroed, 2, 0);
  return Crc(zeroed.data(), zeroed.size()) == Get16(packet, 2) &&
         std::memcmp(packet.data() + 4, "BOOT", 4) == 0;
}

void Reader::Feed(const std::uint8_t* bytes, std::size_t count) {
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

void Reader::Store(std::uint8_t b) {
  packet_.push_back(b);
  if (packet_.size() >= kLongestPacket) {
    open_ = false;
    packet_.clear();
  } else if (packet_.size() >= 2 && packet_.size() >= Get16(packet_, 0)) {
    open_ = false;
    packets.push_back(packet_);
    packet_.clear();
  }
}

PortClient::PortClient(const std::string& path) {
  std::string ignored;
  Open(path, 0, ignored);
}

PortClient::~PortClient() { Close(); }

bool PortClient::Open(const std::string& path, unsigned baud, std::string& error) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = Reason(path);
    return false;
  }
  termios settings{};
  speed_t rate = B0;
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = Reason("flock " + path);
  } else if (ioctl(fd_, TIOCEXCL) != 0) {
    error = Reason("TIOCEXCL " + path);
  } else if (tcgetattr(fd_, &settings) != 0) {
    error = Reason("tcgetattr " + path);
  } else if (baud != 0 && !RateCode(baud, rate)) {
    error = "no rate code for " + std::to_string(baud) + " baud";
  } else {
    cfmakeraw(&settings);
    if (baud != 0) {
      cfsetispeed(&settings, rate);
      cfsetospeed(&settings, rate);
    }
    if (tcsetattr(fd_, TCSANOW, &settings) == 0) return true;
    error = Reason("tcsetattr " + path);
  }
  Close();
  return false;
}

void PortClient::Close() {
  if (fd_ < 0) return;
  ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
}

bool PortClient::Send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd_, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool PortClient::Await(Reader& reader, std::size_t packets, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (reader.packets.size() < packets) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buffer[1024];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      bytes_read += static_cast<std::size_t>(got);
      reader.Feed(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;  // the other side has gone
    }
  }
  return true;
}

std::optional<Reply> PortClient::Receive(std::chrono::milliseconds limit) {
  if (!Await(reader_, received_ + 1, limit)) return std::nullopt;
  Reply reply;
  reply.packet = reader_.packets[received_++];
  reply.valid = Valid(reply.packet);
  return reply;
}

std::optional<Reply> PortClient::Exchange(const Bytes& frame, std::chrono::milliseconds limit) {
  if (!Send(frame)) return std::nullopt;
  return Receive(limit);
}

}  // namespace boot_client
