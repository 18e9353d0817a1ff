/*
 * Maps each run event to calls on a RunView. The start disables opening and turns the button into
 * cancel, and each entry sets the files caption and the overall bar. Sent blocks move the file
 * bar, and the stop and end events restore the controls, set the final status and, where the end
 * has one, show a message box. The text helpers are free functions, so a front end can build the
 * same texts without a view.
 */
#include "run/window_renderer.h"

#include "package/target_id_text.h"
#include "protocol/boot_words.h"
#include "run/run_texts.h"

namespace pkgflash::run {
namespace {

std::string Str(std::string_view text) { return std::string(text); }

// Refusal codes the protocol names get their own text; any other reads as the kReasonOther prefix
// and the number, so code 9 gives причина 9.
std::string ReasonText(std::uint16_t reason) {
  switch (static_cast<protocol::RefusalReason>(reason)) {
    case protocol::RefusalReason::ReadBackDiffers:
      return Str(kReasonReadBackDiffers);
    case protocol::RefusalReason::OutsideApplication:
      return Str(kReasonOutsideApplication);
    case protocol::RefusalReason::NotNextBlock:
      return Str(kReasonNotNextBlock);
    default:
      return Str(kReasonOther) + std::to_string(reason);
  }
}

std::string FilesCaption(std::int32_t shown, std::int32_t file_count) {
  return Str(kFilesPrefix) + std::to_string(shown) + "/" + std::to_string(file_count);
}

}  // namespace

std::string ControllerName(const std::string& description, const TargetId& target_id) {
  return "«" + description + "» (" + TargetIdHex(target_id) + ")";
}

// Open failures and an empty package change no status line, because the message box alone reports
// them; None also leaves the status as it was.
std::string EndStatusOf(RunEnd outcome) {
  switch (outcome) {
    case RunEnd::Completed: return Str(kStatusCompleted);
    case RunEnd::TimedOut: return Str(kStatusTimedOut);
    case RunEnd::Cancelled: return Str(kStatusCancelled);
    case RunEnd::Refused: return Str(kStatusRefused);
    case RunEnd::CheckFailed: return Str(kStatusCheckFailed);
    case RunEnd::PortLost: return Str(kStatusPortLost);
    case RunEnd::LogFailed: return Str(kStatusLogFailed);
    case RunEnd::OpenFailed:
    case RunEnd::EmptyPackage:
    case RunEnd::None:
      break;
  }
  return {};
}

EndMessage EndMessageOf(const RunEnded& e) {
  const std::string error = Str(kCaptionError);
  switch (e.outcome) {
    case RunEnd::Completed:
      return {Str(kMessageCompleted), Str(kCaptionSuccess)};
    case RunEnd::TimedOut:
      return {Str(kMessageTimedOut), error};
    case RunEnd::EmptyPackage:
      return {Str(kMessageEmptyPackage), error};
    case RunEnd::OpenFailed:
      // The stage number says which step of opening failed, so port COM3 at stage 2 reads
      // Невозможно открыть порт COM3 (stage 2) !!!.
      return {Str(kMessageOpenFailedPrefix) + e.port_name + " (stage " + std::to_string(e.open_stage) +
                  ") !!!",
              error};
    // Blocks are counted from 1 in what a person reads, as in the time-out's line.
    case RunEnd::Refused:
      if (e.cannot_confirm) {
        return {Str(kControllerPrefix) + ControllerName(e.description, e.target_id) + Str(kCannotConfirm) + " !",
                error};
      }
      return {Str(kControllerPrefix) + ControllerName(e.description, e.target_id) + Str(kRefusedBlock) +
                  std::to_string(e.block + 1) + ": " + ReasonText(e.refusal_reason) + " !",
              error};
    case RunEnd::CheckFailed:
      return {Str(kControllerPrefix) + ControllerName(e.description, e.target_id) + Str(kImageDiffers) +
                  " !",
              error};
    case RunEnd::PortLost:
      return {Str(kMessagePortLostPrefix) + e.port_name + " !", error};
    // The window's box for a log failure names the log and the system's
    // reason, which the run does not know.
    case RunEnd::LogFailed:
    case RunEnd::Cancelled:
    case RunEnd::None:
      break;
  }
  return {};
}

void WindowRenderer::OnRunEvent(const RunEvent& event) {
  std::visit(Overloaded{
                 [&](const RunStarted&) {
                   view_.SetOpenEnabled(false);
                   view_.SetBootCancelCaption(Str(kCaptionCancel));
                 },
                 [&](const EntryBegun& e) {
                   view_.SetFilesCaption(FilesCaption(e.entry + 1, e.file_count));
                   // The overall percent counts the entries done before this one, in integer
                   // arithmetic: entry 2 of 5 gives 40, and the bar reaches 100 only at a
                   // completed stop.
                   view_.SetFilesProgress(static_cast<int>(e.entry * 100 / e.file_count));
                   view_.SetFileDescCaption(Str(kFileDescPrefix) + e.description);
                   view_.SetCurFileProgress(0);
                 },
                 [&](const AwaitingBootloader&) { view_.SetStatusText(Str(kStatusWaiting)); },
                 [&](const BootloaderAnswered&) { view_.SetStatusText(Str(kStatusProgramming)); },
                 // Resends show the same position again.
                 [&](const BlockSent& e) {
                   // Percent of the image's bytes that come before this block: offset 512 of 2048
                   // gives 25.
                   view_.SetCurFileProgress(static_cast<int>(e.offset * 100u / e.size));
                 },
                 [&](const BlockAcknowledged&) {},
                 [&](const EntryChecked&) {},
                 [&](const RunStopping& e) {
                   // Only a completed run fills the files caption and bar; any other end leaves
                   // them where the last entry put them.
                   if (e.outcome == RunEnd::Completed) {
                     view_.SetFilesCaption(FilesCaption(e.file_count, e.file_count));
                     view_.SetFilesProgress(100);
                   }
                   view_.SetOpenEnabled(true);
                   view_.SetBootCancelCaption(Str(kCaptionStart));
                 },
                 [&](const RunEnded& e) {
                   // The status is set first, then the message box; an empty text from either
                   // helper means that part is left unchanged or not shown.
                   const std::string status = EndStatusOf(e.outcome);
                   if (!status.empty()) view_.SetStatusText(status);
                   const EndMessage message = EndMessageOf(e);
                   if (!message.text.empty()) view_.ShowMessage(message.text, message.caption);
                 },
             },
             event);
}

}  // namespace pkgflash::run
