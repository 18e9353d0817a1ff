/*
 * Builds the English lines that close a run. Note sees every run event and keeps what those lines
 * need: the file count, the current entry's size and acknowledged bytes, when probing began and
 * which entries were skipped. TimeOutLine, FailureLine and HowFarLine each return text only for
 * their own outcomes and an empty string otherwise, so a caller can ask all of them and print what
 * is non-empty. SkippedLine and LogFailureLine may be empty likewise, while SuccessLine always
 * returns text.
 */
#include "cli/run_end_lines.h"

#include <chrono>
#include <cstdio>

#include "cli/progress_texts.h"
#include "package/target_id_text.h"
#include "protocol/boot_packet.h"
#include "protocol/boot_words.h"
#include "run/programming_run.h"

namespace pkgflash::cli {
namespace {

// Singular only for exactly 1: "1 probe", but "0 probes" and "3 probes".
std::string Counted(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string RefusalReasonText(std::uint16_t reason) {
  // Known reasons get a sentence; any other value prints its number, as "reason 7".
  switch (static_cast<protocol::RefusalReason>(reason)) {
    case protocol::RefusalReason::ReadBackDiffers:
      return "the flash read back differs from the block";
    case protocol::RefusalReason::OutsideApplication:
      return "the block lies outside the application area";
    case protocol::RefusalReason::NotNextBlock:
      return "the block is not the one it expected next";
    default:
      return "reason " + std::to_string(reason);
  }
}

// A read-back that differs may be reported late: a bootloader that
// acknowledges a block before it reads it back refuses the next one. So
// reason 1 at a block other than the first names the block before it first,
// the one whose read-back most likely failed.
std::string RefusalWhy(const run::RunEnded& ended) {
  const auto reason = static_cast<protocol::RefusalReason>(ended.refusal_reason);
  // At block 0 there is no earlier block to blame. ended.block counts from 0, so a refusal at 4
  // reads "block 4 ... or at block 5 itself", naming the earlier and the refused block counted
  // from 1.
  if (reason != protocol::RefusalReason::ReadBackDiffers || ended.block == 0) {
    return RefusalReasonText(ended.refusal_reason);
  }
  return "the flash read back wrong at block " + std::to_string(ended.block) +
         ", the one before (reported at the next block), or at block " + std::to_string(ended.block + 1) +
         " itself";
}

// What came back instead of the answer, when anything did: each points to a
// different fault (the rate or line, another controller on the bus, the
// bootloader out of step). Blocks are counted from 1.
std::string PassedOverText(const run::PassedOver& passed) {
  std::string text;
  // The first part opens with "; received instead: " and later ones follow after ", "; with every
  // count zero the text stays empty and nothing is appended.
  auto add = [&](const std::string& part) { text += (text.empty() ? "; received instead: " : ", ") + part; };
  if (passed.damaged_frames > 0) {
    add(Counted(passed.damaged_frames, "reply", "replies") + " with a bad CRC (check the rate and the line)");
  }
  if (passed.other_controller > 0) {
    add(Counted(passed.other_controller, "reply", "replies") +
        " from another controller (check the wiring and that the package fits this product)");
  }
  if (passed.other_block_acks > 0) {
    add(Counted(passed.other_block_acks, "acknowledgement", "acknowledgements") + " naming block " +
        std::to_string(passed.other_block + 1) + " (the bootloader is out of step)");
  }
  return text;
}

}  // namespace

void RunEndLines::Note(const run::RunEvent& event) {
  if (const auto* begun = std::get_if<run::EntryBegun>(&event)) {
    // An entry index of 0 marks a new run, so skips from a previous run are dropped.
    if (begun->entry == 0) skipped_.clear();  // a new run
    file_count_ = begun->file_count;
    size_ = begun->size;
    // Each entry restarts its byte count; done_ then follows the latest acknowledgement.
    done_ = 0;
  } else if (std::holds_alternative<run::AwaitingBootloader>(event)) {
    // Kept here as well, because TimeOutLine measures the probe time itself.
    probing_since_ = clock_.Now();
  } else if (const auto* ack = std::get_if<run::BlockAcknowledged>(&event)) {
    done_ = ack->done;
  } else if (const auto* checked = std::get_if<run::EntryChecked>(&event); checked && checked->skipped) {
    skipped_.push_back(checked->entry);
  }
}

std::string RunEndLines::TimeOutLine(const run::RunEnded& ended) const {
  // A negative entry means no entry was under way, so there is no controller to name.
  if (ended.outcome != run::RunEnd::TimedOut || ended.entry < 0) return {};
  std::string line = "time-out: controller \"" + ended.description + "\" (" + TargetIdHex(ended.target_id) + ") ";
  switch (ended.phase) {
    case run::WaitingForBootloader: {
      // Measured when the line is built, so it covers the whole wait up to the end, shown to a
      // tenth of a second.
      const double seconds = std::chrono::duration<double>(clock_.Now() - probing_since_).count();
      char probed[32];
      std::snprintf(probed, sizeof probed, "%.1f s", seconds);
      return line + "did not answer the bootloader probe in " + probed + " (" +
             Counted(ended.sends, "probe", "probes") + ")" + PassedOverText(ended.passed_over);
    }
    case run::Transferring: {
      // Rounded up: a size one byte beyond a whole number of blocks counts one more block.
      const std::size_t blocks = (std::size_t{size_} + protocol::kBlockSize - 1) / protocol::kBlockSize;
      return line + "did not acknowledge block " + std::to_string(ended.block + 1) + " of " +
             std::to_string(blocks) + " after " + Counted(ended.sends, "send", "sends") +
             PassedOverText(ended.passed_over);
    }
    // Any other phase is taken to be the image check.
    default:
      return line + "did not answer the image check after " + Counted(ended.sends, "send", "sends") +
             PassedOverText(ended.passed_over);
  }
}

std::string RunEndLines::FailureLine(const run::RunEnded& ended) const {
  const std::string controller =
      "controller \"" + ended.description + "\" (" + TargetIdHex(ended.target_id) + ")";
  // ended.entry counts from 0 and is shown from 1; file_count_ comes from the last EntryBegun.
  const std::string entry = "entry " + std::to_string(ended.entry + 1) + " of " + std::to_string(file_count_);
  switch (ended.outcome) {
    case run::RunEnd::Refused: {
      // When the bootloader cannot confirm an image, nothing was sent, so no block is named.
      if (ended.cannot_confirm) {
        return "refused: the bootloader of " + controller + " for " + entry +
               " answers as revision 1 and cannot confirm the image; an image with serial numbers needs "
               "revision 2, nothing of it was sent and its serial numbers go back to the pool";
      }
      const std::size_t blocks = (std::size_t{size_} + protocol::kBlockSize - 1) / protocol::kBlockSize;
      return "refused: " + controller + " refused block " + std::to_string(ended.block + 1) + " of " +
             std::to_string(blocks) + " of " + entry + ": " + RefusalWhy(ended) + "; the product is not programmed";
    }
    case run::RunEnd::CheckFailed:
      return "check failed: the flash of " + controller + " does not match the image of " + entry +
             "; the product is not programmed";
    case run::RunEnd::EmptyPackage:
      return "the package holds no image: nothing was sent";
    case run::RunEnd::Cancelled:
      return "interrupted: the product is not fully programmed; program it again";
    // Time-outs and log failures have their own lines; every other outcome, completion included,
    // gets none here.
    default:
      return {};
  }
}

std::string RunEndLines::HowFarLine(const run::RunEnded& ended) const {
  // A lost port stops the run where it stood, as a time-out does.
  const bool stopped = ended.outcome == run::RunEnd::TimedOut || ended.outcome == run::RunEnd::Cancelled ||
                       ended.outcome == run::RunEnd::PortLost;
  // Entry index 2 of 5, stopped at 1024 of 4096 bytes, gives "stopped at entry 3 of 5: 1024 of
  // 4096 B acknowledged, 2 entries done", since the finished entries are those before the index.
  if (!stopped || ended.entry < 0) return {};
  return "stopped at entry " + std::to_string(ended.entry + 1) + " of " + std::to_string(file_count_) + ": " +
         std::to_string(done_) + " of " + std::to_string(size_) + " B acknowledged, " +
         Counted(ended.entry, "entry", "entries") + " done";
}

std::string RunEndLines::SkippedLine() const { return SkippedEntriesText(skipped_); }

// Static, since it needs only the count: 3 gives "programmed: 3 of 3 entries".
std::string RunEndLines::SuccessLine(std::int32_t file_count) {
  return "programmed: " + std::to_string(file_count) + " of " + Counted(file_count, "entry", "entries");
}

std::string RunEndLines::LogFailureLine(const run::RunEnded& ended) {
  if (ended.outcome != run::RunEnd::LogFailed) return {};
  return "the run log could not be written: the product is not programmed";
}

}  // namespace pkgflash::cli
