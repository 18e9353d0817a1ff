// The 32-bit image check: used instead of the 16-bit one after writing an
// entry whose bootloader announces it, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/boot_words.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdCheckImage;
using protocol::BootCmdCheckImage32;
using protocol::BootCmdWriteBlock;

// Collects the command of every request sent after the first write-block request, leaving out any
// later write-block requests. For example, probe, block 0, block 1, check32 yields {check32}.
// Nothing sent before the first block is kept, so the probe never appears.
std::vector<std::uint16_t> CommandsAfterBlocks(const DevicePort& port) {
  std::vector<std::uint16_t> commands;
  bool blocks_seen = false;
  for (const Request& r : port.requests) {
    if (r.command == BootCmdWriteBlock) {
      blocks_seen = true;
    } else if (blocks_seen) {
      commands.push_back(r.command);
    }
  }
  return commands;
}

// One probe reply, and the check command the run should send after the blocks when the probe is
// answered with it.
struct ProbeReplyCase {
  const char* name;
  Bytes reply;
  std::uint16_t check_sent;
};

// From the cases, a 30-byte reply and 32-byte replies whose word is 0 or 0x0002 keep the 16-bit
// check. Words with bit 0x0001 set (0x0001, 0xFFFF) select the 32-bit check, whatever other bits
// they carry.
TEST(Check32Run, TheCheckSentAfterTheBlocksFollowsTheProbeReplysCapability) {
  const std::vector<ProbeReplyCase> cases = {
      {"30-byte revision-2 reply", Rev2ProbeReply(TargetOf(1)), BootCmdCheckImage},
      {"32 bytes, no capability", Rev2ProbeReplyWith(0, TargetOf(1)), BootCmdCheckImage},
      {"32 bytes, another capability", Rev2ProbeReplyWith(0x0002, TargetOf(1)), BootCmdCheckImage},
      {"32 bytes, the 32-bit check", Rev2ProbeReplyWith(0x0001, TargetOf(1)), BootCmdCheckImage32},
      {"the 32-bit check among others", Rev2ProbeReplyWith(0xFFFF, TargetOf(1)), BootCmdCheckImage32},
  };
  for (const ProbeReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h({{1000, 1, "a"}});
    // Only the probe reply differs between cases. Every other request, including both kinds of
    // check, is answered by a device that has the 32-bit check, so the run completes either way.
    h.port->responder = [&](const Request& r, DevicePort& port) {
      if (r.command == protocol::BootCmdProbe) {
        port.Deliver(c.reply);
      } else {
        DevicePort::AnswerEverythingCheck32(r, port);
      }
    };
    h.Click();
    h.RunToEnd();
    // Exactly one command follows the blocks: the chosen check, with no second check and no
    // fallback to the other kind.
    EXPECT_EQ(CommandsAfterBlocks(*h.port), (std::vector<std::uint16_t>{c.check_sent}));
    EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
    EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "checked entry 0"), 1);
  }
}

// The check names what this product was sent: its staged image, not the package's.
TEST(Check32Run, TheCheckCarriesSizeAndCrc32OfTheStagedImage) {
  RunHarness h({{300, 1, "a"}, {300, 2, "b"}});
  h.port->responder = DevicePort::AnswerEverythingCheck32;
  // Entry 1's staged image differs from the package image at byte 17, so its CRC differs as well.
  // This shows the check is computed from the staged image.
  Bytes changed = ImageOf(h.package.entries[1]);
  changed[17] ^= 0x5A;
  ProductImages images = ProductImages::Of(h.package);
  images.Replace(1, StagedImage::Changed(changed));
  // Starts with the explicit images rather than a click, so the replaced entry is what gets sent.
  h.controller.Start("COM1", "38400", images);
  h.RunToEnd();
  ASSERT_EQ(h.controller.last_end(), RunEnd::Completed);
  std::vector<Request> checks;
  for (const Request& r : h.port->requests) {
    // With a 32-bit-capable device, the 16-bit check must never go out, for either entry.
    EXPECT_NE(r.command, BootCmdCheckImage);
    if (r.command == BootCmdCheckImage32) checks.push_back(r);
  }
  ASSERT_EQ(checks.size(), 2u);
  const Bytes own = ImageOf(h.package.entries[0]);
  EXPECT_EQ(checks[0].length, 34);
  EXPECT_EQ(checks[0].image_size, 300u);
  // Each check's CRC covers the first 300 bytes (the image size) of the image that entry was sent:
  // its own image for entry 0, the changed bytes for entry 1.
  EXPECT_EQ(checks[0].image_crc32, protocol::ComputeImageCrc32(own.data(), 300));
  EXPECT_EQ(checks[1].image_size, 300u);
  EXPECT_EQ(checks[1].image_crc32, protocol::ComputeImageCrc32(changed.data(), 300));
  EXPECT_EQ(checks[1].target_id, TargetOf(2));
}

// Whatever goes wrong with the 32-bit check ends the run exactly as it would
// with the 16-bit one: the same outcome, texts, sends and timing.
struct CheckFaultCase {
  const char* name;
  // Each answer builds the reply frame for the given target.
  Bytes (*answer16)(const TargetId&);  // null: no answer
  Bytes (*answer32)(const TargetId&);
};

// Each case is run twice, once with a 16-bit-only device and once with a 32-bit one. The two runs
// must end identically.
TEST(Check32Run, AFailedOrUnansweredCheckEndsTheRunAsThe16BitCheckDoes) {
  const std::vector<CheckFaultCase> cases = {
      {"failed", CheckFailed, Check32Failed},
      {"unanswered", nullptr, nullptr},
      // The answer to the other check is not the answer to the one sent.
      {"answered by the other check", nullptr, CheckPassed},
  };
  for (const CheckFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      RunEnd end;
      std::vector<std::string> messages;
      std::string status;
      std::vector<double> check_times;
      double ended_at;
    };
    const auto run = [&](bool check32) {
      RunHarness h({{300, 1, "a"}, {300, 2, "b"}});
      h.port->responder = [&](const Request& r, DevicePort& port) {
        // Both check commands go to the case's answer, so a run is answered for its own check kind
        // only through that function.
        if (r.command == BootCmdCheckImage || r.command == BootCmdCheckImage32) {
          // In the "answered by the other check" case, the 32-bit run gets the 16-bit pass reply,
          // which must count as no answer. That is why the 16-bit run is left unanswered to match.
          const auto answer = check32 ? c.answer32 : c.answer16;
          if (answer != nullptr) port.Deliver(answer(r.target_id));
        } else if (check32) {
          DevicePort::AnswerEverythingCheck32(r, port);
        } else {
          DevicePort::AnswerEverythingRev2(r, port);
        }
      };
      h.Click();
      h.RunToEnd();
      // check_times are taken only for the check kind this run sends, so the two runs are compared
      // on their own sends.
      return Outcome{h.controller.last_end(), h.view.messages, h.view.status_text,
                     h.TimesOf(check32 ? BootCmdCheckImage32 : BootCmdCheckImage), h.clock.ElapsedMs()};
    };
    const Outcome with16 = run(false);
    const Outcome with32 = run(true);
    // The run must actually fail; a completed run would make the equality checks below pass
    // without testing anything.
    EXPECT_NE(with32.end, RunEnd::Completed);
    EXPECT_EQ(with32.end, with16.end);
    EXPECT_EQ(with32.messages, with16.messages);
    EXPECT_EQ(with32.status, with16.status);
    EXPECT_EQ(with32.check_times, with16.check_times);
    EXPECT_EQ(with32.ended_at, with16.ended_at);
  }
}

// What went to the port, one text per request, and the entries the run skipped.
std::vector<std::string> Sent(const DevicePort& port) {
  // Renders each probe, block and check as text, naming only the first byte of its target id. Any
  // other command adds nothing.
  std::vector<std::string> sent;
  for (const Request& r : port.requests) {
    const std::string to = std::to_string(r.target_id[0]);
    if (r.command == protocol::BootCmdProbe) sent.push_back("probe " + to);
    if (r.command == BootCmdWriteBlock) sent.push_back("block " + std::to_string(r.block) + " " + to);
    if (r.command == BootCmdCheckImage) sent.push_back("check16 " + to);
    if (r.command == BootCmdCheckImage32) sent.push_back("check32 " + to);
  }
  return sent;
}

// Entries of the EntryChecked events flagged as skipped, in the order they were recorded.
std::vector<std::int32_t> SkippedEntries(const std::vector<RunEvent>& events) {
  std::vector<std::int32_t> skipped;
  for (const RunEvent& event : events) {
    if (const auto* checked = std::get_if<EntryChecked>(&event); checked && checked->skipped) {
      skipped.push_back(checked->entry);
    }
  }
  return skipped;
}

// A bootloader with the 32-bit check whose flash holds `flash` (from address
// 0): it answers 0x0005 from it, as a real one does, whether blocks were
// written or not, and stores what it is sent.
struct FlashDevice {
  Bytes flash;
  // Write-block requests are stored into the flash, and a 32-bit check is answered by comparing
  // against it. Everything else gets the standard 32-bit-capable answers.
  void Answer(const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock) {
      const std::size_t at = std::size_t{r.block} * protocol::kBlockSize;
      // Block n lands at n * kBlockSize. The flash only grows, and new bytes are filled with 0xFF
      // like erased flash.
      if (flash.size() < at + protocol::kBlockSize) flash.resize(at + protocol::kBlockSize, 0xFF);
      std::copy(r.data.begin(), r.data.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (r.command == BootCmdCheckImage32) {
      // A check passes only if its size fits within the flash and the CRC over that many leading
      // bytes matches. An oversized request fails instead of reading past the end.
      const bool same = r.image_size <= flash.size() &&
                        protocol::ComputeImageCrc32(flash.data(), r.image_size) == r.image_crc32;
      port.Deliver(same ? Check32Passed(r.target_id) : Check32Failed(r.target_id));
      // Returns here so the check is not answered a second time by the generic responder.
      return;
    }
    DevicePort::AnswerEverythingCheck32(r, port);
  }
};

TEST(SkipUnchanged, AnEntryWhoseFlashHoldsTheStagedImageGetsNoBlock) {
  RunHarness h({{600, 1, "a"}});
  Bytes staged = ImageOf(h.package.entries[0]);
  staged[5] ^= 0x33;  // a serial number patched in for this product
  ProductImages images = ProductImages::Of(h.package);
  images.Replace(0, StagedImage::Changed(staged));
  // The flash already holds the patched staged image, not the package image, so only a check built
  // from the staged image can match.
  FlashDevice device{staged};
  h.port->responder = [&](const Request& r, DevicePort& port) { device.Answer(r, port); };
  h.controller.SetSkipUnchanged(true);
  h.controller.Start("COM1", "38400", images);
  h.RunToEnd();
  EXPECT_EQ(Sent(*h.port), (std::vector<std::string>{"probe 1", "check32 1"}));
  // The check is sized from the staged 600-byte image.
  EXPECT_EQ(h.port->requests.back().image_size, 600u);
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
  EXPECT_EQ(SkippedEntries(h.recorder.events), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Загрузка удачно завершена ! | Удачно !"}));
}

TEST(SkipUnchanged, AFlashThatDiffersOrACheckUnansweredProgramsTheEntryAsUsual) {
  struct Case {
    const char* name;
    std::function<void(FlashDevice&, const Request&, DevicePort&)> answer;
    // Time of the first block, which shows how long the run waited after the pre-check failed.
    double first_block_ms;  // the check goes out at 113
  };
  const std::vector<Case> cases = {
      {"the flash differs in one byte",
       [](FlashDevice& d, const Request& r, DevicePort& port) {
         // Flips the last of the 300 bytes only while answering, so the pre-check fails. The bytes
         // are restored so the check after programming passes.
         d.flash[299] ^= 0x01;
         d.Answer(r, port);
         d.flash[299] ^= 0x01;
       },
       123},
      // One send: the blocks follow 500 ms after it, not five sends later.
      {"no answer", [](FlashDevice&, const Request&, DevicePort&) {}, 616},
      {"the 16-bit check's answer", [](FlashDevice&, const Request& r, DevicePort& port) { port.Deliver(CheckPassed(r.target_id)); },
       616},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h({{300, 1, "a"}});
    FlashDevice device{ImageOf(h.package.entries[0])};
    // Only the pre-check goes to the case's answer; the check after the blocks is answered by the
    // device.
    bool first_check = true;
    h.port->responder = [&](const Request& r, DevicePort& port) {
      if (r.command == BootCmdCheckImage32 && first_check) {
        first_check = false;
        c.answer(device, r, port);
      } else {
        device.Answer(r, port);
      }
    };
    h.controller.SetSkipUnchanged(true);
    h.Click();
    h.RunToEnd();
    // 300 bytes make two blocks, and the entry ends with its usual check after them.
    EXPECT_EQ(Sent(*h.port),
              (std::vector<std::string>{"probe 1", "check32 1", "block 0 1", "block 1 1", "check32 1"}));
    EXPECT_EQ(h.TimesOf(BootCmdWriteBlock).front(), c.first_block_ms);
    EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
    EXPECT_TRUE(SkippedEntries(h.recorder.events).empty());
    // The pre-check is not reported as a check of the entry; only the final one is.
    EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "checked entry 0"), 1);
  }
}

// Only an entry whose bootloader announces the 32-bit check is asked; the
// others are programmed, and without the option nothing is ever skipped.
TEST(SkipUnchanged, OnlyBootloadersWithThe32BitCheckAreAskedAndOnlyWithTheOption) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipping" : "not skipping");
    RunHarness h({{200, 1, "a"}, {200, 2, "b"}, {200, 3, "c"}, {0, 4, "d"}});
    // Only entry 0's image is in the flash, so entries 0 and 3 match nothing else; entry 3 has an
    // empty image.
    FlashDevice device{ImageOf(h.package.entries[0])};
    h.port->responder = [&](const Request& r, DevicePort& port) {
      if (r.target_id == TargetOf(2)) {
        DevicePort::AnswerEverythingRev2(r, port);  // revision 2 of 30 bytes
      } else if (r.target_id == TargetOf(3)) {
        DevicePort::AnswerEverything(r, port);  // revision 1
      } else {
        device.Answer(r, port);
      }
    };
    h.controller.SetSkipUnchanged(skip);
    h.Click();
    h.RunToEnd();
    // Identical in both modes. Target 2 (30-byte revision 2) gets a block and the 16-bit check
    // with no pre-check. Target 3 (revision 1) gets a block and no check. The empty image gets
    // only its probe.
    const std::vector<std::string> rest = {"probe 2", "block 0 2", "check16 2", "probe 3", "block 0 3", "probe 4"};
    std::vector<std::string> expected =
        skip ? std::vector<std::string>{"probe 1", "check32 1"}
             : std::vector<std::string>{"probe 1", "block 0 1", "check32 1"};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Sent(*h.port), expected);
    EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
    EXPECT_EQ(SkippedEntries(h.recorder.events), skip ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{});
  }
}

}  // namespace
}  // namespace pkgflash::run::testing
