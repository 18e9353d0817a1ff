// Which of a package's controllers answer a probe, and at which rate: the
// question behind most "it does not connect" reports.
#include "doctor/probe_answers.h"

#include <algorithm>
#include <array>
#include <optional>

#include "package/target_id_text.h"
#include "protocol/boot_words.h"
#include "run/programming_link.h"

namespace pkgflash::doctor {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A probe that met a controller still starting gets another chance.
constexpr milliseconds kResendPeriod{250};
// Neither flag set means the time limit passed in silence. `lost` means the port failed, and
// `lost_reason` then carries the port's words.
struct Heard {
  bool answered = false;
  bool lost = false;
  std::string lost_reason;
};

// Probes `target` until it answers or `limit` passes.
Heard ProbeOne(run::ProgrammingLink& link, const TargetId& target, milliseconds limit, Answer& answer,
               bool& echo) {
  Heard heard;
  // Stale bytes and a half-decoded frame from an earlier target or rate are dropped, so they
  // cannot pass as this target's reply.
  link.DiscardInput();
  link.ResetDecoder();
  const Clock::time_point end = Clock::now() + limit;
  // The first probe goes out at once, then one every kResendPeriod. With a 1000 ms limit that is
  // up to four probes, sent at 0, 250, 500 and 750 ms.
  Clock::time_point next_probe = Clock::now();
  std::array<std::uint8_t, serial::kReadSize> received{};
  while (Clock::now() < end) {
    if (Clock::now() >= next_probe) {
      protocol::BuildProbe(link.request());
      const serial::IoResult sent = link.SendPacket(target);
      if (sent.lost) return {false, true, sent.reason};
      next_probe = Clock::now() + kResendPeriod;
    }
    // The wait ends at the next probe or the limit, whichever comes first, and is clamped at zero
    // once either has passed.
    const auto wait = std::min(end, next_probe) - Clock::now();
    link.port().WaitReadable(std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wait)));
    const serial::IoResult read = link.port().ReadAvailable(received.data());
    if (read.lost) return {false, true, read.reason};
    // The callback returns true only for a probe reply from `target`, and returning true ends the
    // wait. Replies of another kind or from another target are passed over.
    const bool taken = link.FeedFrames(
        received.data(), static_cast<std::uint16_t>(read.count), [&](const protocol::PacketBuffer& packet) {
          // A request on the line is ours, come back.
          if ((packet.command() & protocol::BootReplyFlag) == 0) {
            // `echo` is shared by every probe of the run, so a single echoed request anywhere sets
            // it.
            echo = true;
            return false;
          }
          const protocol::BootReply reply = protocol::ReadReply(packet);
          if (reply.kind != protocol::BootReply::Kind::ProbeReply || reply.target_id != target) return false;
          answer.revision = reply.revision;
          answer.check32 = (reply.capabilities & protocol::kCapabilityCheck32) != 0;
          return true;
        });
    if (taken) {
      heard.answered = true;
      return heard;
    }
  }
  return heard;
}

std::string RateList(const std::vector<long>& rates) {
  std::string text;
  for (const long rate : rates) text += (text.empty() ? "" : ", ") + std::to_string(rate);
  return text;
}

}  // namespace

// 115200 comes first even when kLineRates does not hold it. The rest follow in kLineRates' order.
std::vector<long> DoctorRates() {
  std::vector<long> rates{115200};
  for (const serial::LineRate& rate : serial::kLineRates) {
    if (rate.baud != 115200) rates.push_back(rate.baud);
  }
  return rates;
}

ProbeFindings ProbeControllers(std::unique_ptr<serial::Port> port, const std::string& path,
                               const std::vector<TargetId>& targets, const std::vector<long>& rates,
                               milliseconds limit) {
  ProbeFindings found;
  run::ProgrammingLink link(std::move(port));
  std::vector<std::optional<Answer>> heard(targets.size());
  bool ended = false;
  for (const long rate : rates) {
    if (ended) break;
    // Stops once every entry has answered. With no targets at all this holds from the start, so
    // the port is never opened.
    if (std::all_of(heard.begin(), heard.end(), [](const auto& a) { return a.has_value(); })) break;
    const serial::OpenResult opened = link.Open(path, std::to_string(rate));
    if (!opened.ok) {
      // A rate the adapter cannot set is skipped; a port that cannot be
      // opened at all ends the probing.
      if (opened.stage == 4) continue;
      found.open_failure = opened.reason;
      break;
    }
    // Only entries not yet heard are probed, so each silent entry costs up to `limit` at every
    // rate. With two entries where entry 0 answers at 115200, only entry 1 is probed at the later
    // rates.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (heard[i]) continue;
      Answer answer;
      const Heard one = ProbeOne(link, targets[i], limit, answer, found.echo);
      // A port lost mid-probe ends every rate. Answers already heard are kept but AnswerChecks
      // reports only the failure.
      if (one.lost) {
        found.open_failure = one.lost_reason;
        ended = true;
        break;
      }
      if (one.answered) {
        answer.entry = static_cast<int>(i);
        answer.target_id = targets[i];
        answer.baud = rate;
        heard[i] = answer;
      }
    }
    link.Close();
  }
  // Splits the entries into those heard and those silent, keeping the entry order in both.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (heard[i]) {
      found.answers.push_back(*heard[i]);
    } else {
      found.silent.push_back(static_cast<int>(i));
    }
  }
  return found;
}

std::vector<Check> AnswerChecks(const ProbeFindings& found, const std::vector<TargetId>& targets,
                                const std::vector<std::string>& descriptions, const std::vector<long>& rates) {
  // Gives text such as `entry 1 "Motor" (target ...)`. The description and target are added only
  // where the index is in range and, for the description, non-empty.
  auto name = [&](int entry) {
    const std::size_t i = static_cast<std::size_t>(entry);
    std::string text = "entry " + std::to_string(entry);
    if (i < descriptions.size() && !descriptions[i].empty()) text += " \"" + descriptions[i] + "\"";
    if (i < targets.size()) text += " (target " + TargetIdHex(targets[i]) + ")";
    return text;
  };
  Check answers{"answers", false, {}, std::nullopt};
  // After an open failure only "answers" is returned, and no "echo" check.
  if (!found.open_failure.empty()) {
    answers.detail = "the controllers could not be probed: " + found.open_failure;
    answers.hint = "mend the port's checks above first, then run the doctor again";
    return {answers};
  }
  std::string detail;
  for (const Answer& answer : found.answers) {
    detail += (detail.empty() ? "" : "; ") + name(answer.entry) + " answers at " + std::to_string(answer.baud) +
              " baud, revision " + std::to_string(answer.revision) +
              (answer.check32 ? ", with the 32-bit check" : ", without the 32-bit check");
  }
  for (const int entry : found.silent) {
    detail += (detail.empty() ? "" : "; ") + name(entry) + " answers at no rate (" + RateList(rates) + ")";
  }
  // Passes only when every entry answered. With no entries it passes with an empty detail.
  answers.ok = found.silent.empty();
  answers.detail = detail;
  if (!answers.ok) {
    answers.hint =
        "check that the product is powered and in its bootloader, the cable and the RX/TX wiring, and that the "
        "controller's target id is the package's; a controller that answers at another rate than the line's "
        "needs --baud with that rate";
  }

  Check echo{"echo", true, {}, std::nullopt};
  // Echo fails the check only when some entry stayed silent; an echoing line on which every
  // controller answered passes.
  if (!found.echo) {
    echo.detail = "the line does not send back what is sent";
  } else if (found.silent.empty()) {
    echo.detail = "the line sends back what is sent (a half-duplex adapter without echo suppression); pkgflash "
                  "reads past its own requests";
  } else {
    echo.ok = false;
    echo.detail = "the line sends back what is sent, and not every controller answers";
    echo.hint = "a line that only echoes is a half-duplex (RS-485) adapter without echo suppression, or TX wired "
                "to RX: check the wiring to the product and the adapter's echo setting";
  }
  return {answers, echo};
}

}  // namespace pkgflash::doctor
