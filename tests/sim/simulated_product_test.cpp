/*
 * Tests a simulated product that serves bootloader targets over a pseudo-terminal, driven by the
 * boot-client support code the way the flashing tool would drive it. Each test starts the product,
 * opens its port_path with a PortClient, sends framed probe and write-block packets, and checks
 * the replies by command word and echoed target id. It also checks the resulting flash and the
 * events the product recorded. Fault options, given at construction or changed live with
 * SetFaults, make the product stay silent, hang up, pace bytes at a line rate, take time per flash
 * write, or send garbage around its replies. Reader keeps every packet across Await calls, so
 * counts passed to Await are running totals.
 */
#include "sim/simulated_product.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "tests/support/boot_client.h"

namespace {

using boot_client::Bytes;
using boot_client::Id;
using boot_client::PortClient;
using boot_client::Reader;
using pkgflash::sim::FaultOptions;
using pkgflash::sim::ReceivedEvent;
using pkgflash::sim::SimulatedProduct;
using namespace std::chrono_literals;

const Id kMotor{'M', 'O', 'T', 'O', 'R'};
const Id kPanel{0x1B, 0xFF, 0x1D, 0x1C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The target id is expected to be echoed starting at offset 8, and only as many bytes as the id
// holds are compared.
bool IsReply(const Bytes& packet, std::uint16_t command, const Id& id) {
  return boot_client::Valid(packet) && boot_client::Get16(packet, 24) == command &&
         std::equal(id.begin(), id.end(), packet.begin() + 8);
}

std::size_t CountOf(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const ReceivedEvent& e) { return e.kind == kind; }));
}

// Reads until a new reply with `command` from `id` has come, among whatever else.
bool AwaitReply(PortClient& port, Reader& reader, std::uint16_t command, const Id& id,
                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Only packets arriving after this call count, so an earlier reply with the same command cannot
  // satisfy the wait.
  std::size_t seen = reader.packets.size();
  for (;;) {
    for (; seen < reader.packets.size(); ++seen) {
      if (IsReply(reader.packets[seen], command, id)) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Asking for one more packet than already scanned blocks until anything new arrives, garbage
    // included. The loop stops once the fixed deadline has passed.
    if (left.count() <= 0 || !port.Await(reader, seen + 1, left)) return false;
  }
}

TEST(SimulatedProduct, ProgramsItsControllersOverAPseudoTerminal) {
  SimulatedProduct product({kMotor, kPanel});
  std::string error;
  ASSERT_TRUE(product.Start(&error)) << error;
  ASSERT_FALSE(product.port_path().empty());

  // The 400-byte image spans two 256-byte blocks, and its second block is padded with 0xFF up to
  // 256 bytes.
  Bytes image(400);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 0x1B);
  Bytes tail(image.begin() + 256, image.end());
  tail.resize(256, 0xFF);
  {
    PortClient port(product.port_path());
    ASSERT_TRUE(port.ok());
    // The port is ours alone while we hold it.
    EXPECT_FALSE(PortClient(product.port_path()).ok());

    Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(kPanel))));
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    EXPECT_TRUE(IsReply(reader.packets[0], 0x8000, kPanel));

    ASSERT_TRUE(port.Send(boot_client::Frame(
        boot_client::WriteBlockPacket(kPanel, 0, Bytes(image.begin(), image.begin() + 256)))));
    ASSERT_TRUE(port.Await(reader, 2, 2s));
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(kPanel, 1, tail))));
    ASSERT_TRUE(port.Await(reader, 3, 2s));
    EXPECT_TRUE(IsReply(reader.packets[1], 0x8003, kPanel));
    EXPECT_TRUE(IsReply(reader.packets[2], 0x8003, kPanel));
  }
  // This passes although the flash holds 512 bytes, with the padding after the 400 image bytes.
  EXPECT_TRUE(product.FlashHoldsImage(kPanel, image));
  EXPECT_EQ(product.Flash(kPanel).size(), 512u);
  // The motor was never written, so its flash is empty rather than erased bytes.
  EXPECT_TRUE(product.Flash(kMotor).empty());

  // The port opens again after the tool closed it, as between two runs.
  PortClient again(product.port_path());
  ASSERT_TRUE(again.ok());
  Reader reader;
  // A probe for an id the product does not serve gets no reply, so the first packet awaited is the
  // motor's answer.
  ASSERT_TRUE(again.Send(boot_client::Frame(boot_client::ProbePacket(Id{}))));
  ASSERT_TRUE(again.Send(boot_client::Frame(boot_client::ProbePacket(kMotor))));
  ASSERT_TRUE(again.Await(reader, 1, 2s));
  EXPECT_TRUE(IsReply(reader.packets[0], 0x8000, kMotor));  // the stranger got no answer

  // The five events are: the panel probe, its two blocks, the probe for the unserved id
  // (kOtherTarget), and the motor probe. Index 2 is the panel's block 1.
  ASSERT_TRUE(product.WaitUntil([](const auto& events) { return events.size() == 5; }, 2s));
  const auto events = product.Events();
  EXPECT_EQ(CountOf(events, ReceivedEvent::Kind::kProbe), 2u);
  EXPECT_EQ(CountOf(events, ReceivedEvent::Kind::kWriteBlock), 2u);
  EXPECT_EQ(CountOf(events, ReceivedEvent::Kind::kOtherTarget), 1u);
  EXPECT_EQ(events[2].block, 1);
  EXPECT_EQ(events[2].target, kPanel);

  product.Stop();
  EXPECT_FALSE(product.serving());
  // The flash stays readable after Stop.
  EXPECT_TRUE(product.FlashHoldsImage(kPanel, image));
}

TEST(SimulatedProduct, FaultsCanChangeWhileServing) {
  FaultOptions silent;
  silent.silent = true;
  SimulatedProduct product({kMotor}, silent);
  ASSERT_TRUE(product.Start());
  PortClient port(product.port_path());
  ASSERT_TRUE(port.ok());
  Reader reader;
  ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(kMotor))));
  // A silent product leaves the probe unanswered for at least 150 ms.
  EXPECT_FALSE(port.Await(reader, 1, 150ms));
  // Clearing the faults takes effect on the running product. Since the silent probe got no reply,
  // packets[0] is the answer to the next probe.
  product.SetFaults({});
  ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(kMotor))));
  ASSERT_TRUE(port.Await(reader, 1, 2s));
  EXPECT_TRUE(IsReply(reader.packets[0], 0x8000, kMotor));
}

bool HungUp(const PortClient& port) {
  pollfd p{port.fd(), POLLIN, 0};
  // A hang-up must show as POLLHUP within one second, followed by a read that returns 0 or fails.
  if (poll(&p, 1, 1000) <= 0 || (p.revents & POLLHUP) == 0) return false;
  std::uint8_t byte;
  return read(port.fd(), &byte, 1) <= 0;
}

TEST(SimulatedProduct, HangsUpTheLine) {
  // By the test, mid-run.
  {
    SimulatedProduct product({kMotor});
    ASSERT_TRUE(product.Start());
    PortClient port(product.port_path());
    ASSERT_TRUE(port.ok());
    Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(kMotor))));
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    product.HangUp();
    EXPECT_FALSE(product.serving());
    EXPECT_TRUE(HungUp(port));
  }
  // By itself, after the first acknowledgement.
  {
    FaultOptions faults;
    faults.revision = 1;  // takes a block without a probe first
    faults.hang_up_after_acks = 1;
    SimulatedProduct product({kMotor}, faults);
    ASSERT_TRUE(product.Start());
    PortClient port(product.port_path());
    ASSERT_TRUE(port.ok());
    Reader reader;
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 4, Bytes(256, 7)))));
    ASSERT_TRUE(port.Await(reader, 1, 2s));
    EXPECT_TRUE(IsReply(reader.packets[0], 0x8003, kMotor));
    EXPECT_TRUE(HungUp(port));
    EXPECT_FALSE(product.serving());
    // Block 4 alone makes the flash cover blocks 0 through 4, which is 5 × 256 = 1280 bytes.
    EXPECT_EQ(product.Flash(kMotor).size(), 5u * 256);
  }
}

TEST(SimulatedProduct, EmulatesTheLineRateAndTheFlashWriteTime) {
  FaultOptions faults;
  faults.line_rate_baud = 9600;
  faults.flash_write_time = 80ms;
  SimulatedProduct product({kMotor}, faults);
  ASSERT_TRUE(product.Start());
  PortClient port(product.port_path());
  ASSERT_TRUE(port.ok());

  // Request and reply frames of 30 bytes each, 10 bits a byte; the reply is
  // complete at its last packet byte, before its trail byte.
  const auto wire = std::chrono::microseconds{(30 + 29) * 10 * 1'000'000LL / 9600};
  Reader reader;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::ProbePacket(kMotor))));
  ASSERT_TRUE(port.Await(reader, 1, 2s));
  const auto probe_time = std::chrono::steady_clock::now() - start;
  EXPECT_GE(probe_time, wire);
  EXPECT_LT(probe_time, wire + 500ms);

  // A block frame of 288 bytes, then the flash write, then a 30-byte reply.
  const Bytes block = boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 0, Bytes(256, 0)));
  // The frame is the 256 data bytes plus 32 bytes of packet and framing.
  ASSERT_EQ(block.size(), 288u);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(port.Send(block));
  ASSERT_TRUE(port.Await(reader, 2, 3s));
  const auto block_time = std::chrono::steady_clock::now() - start;
  // This is (288 + 29) × 10 × 1 000 000 / 9600 = 330 208 µs, plus the 80 ms write, about 410 ms at
  // least.
  EXPECT_GE(block_time, std::chrono::microseconds{(288 + 29) * 10 * 1'000'000LL / 9600} + 80ms);
  EXPECT_TRUE(IsReply(reader.packets[1], 0x8003, kMotor));
}

TEST(SimulatedProduct, AnswersAmongContinuousGarbage) {
  FaultOptions faults;
  faults.garbage = true;
  SimulatedProduct product({kMotor}, faults);
  ASSERT_TRUE(product.Start());
  PortClient port(product.port_path());
  ASSERT_TRUE(port.ok());

  // Garbage flows without any request.
  Reader reader;
  const auto start = std::chrono::steady_clock::now();
  // Each Await asks for one more packet than held, so it returns after at most 50 ms and mainly
  // pumps reads until 100 000 bytes have arrived or 5 s have passed.
  while (port.bytes_read < 100'000 && std::chrono::steady_clock::now() - start < 5s) {
    port.Await(reader, reader.packets.size() + 1, 50ms);
  }
  EXPECT_GE(port.bytes_read, 100'000u);

  for (std::uint16_t block = 0; block < 3; ++block) {
    ASSERT_TRUE(port.Send(boot_client::Frame(boot_client::WriteBlockPacket(kMotor, block, Bytes(256, 9)))));
    // AwaitReply skips the garbage and waits for this block's acknowledgement before the next
    // block is sent.
    ASSERT_TRUE(AwaitReply(port, reader, 0x8003, kMotor, 5s)) << "block " << block;
  }
  // Three blocks of 256 bytes each give 768 bytes, all 9.
  EXPECT_TRUE(product.FlashHoldsImage(kMotor, Bytes(768, 9)));
}

}  // namespace
