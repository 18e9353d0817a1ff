#pragma once

#include <cstdint>
#include <string>

namespace pkgflash::run {

// A message-loop timer as the run sees it: a change of the enabled flag or the
// interval to a new value restarts the period; a disabled timer never ticks.
class RunTimer {
 public:
  virtual ~RunTimer() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetInterval(int milliseconds) = 0;
  virtual bool enabled() const = 0;
  virtual int interval() const = 0;
};

// The window's controls as the run writes them. Texts are UTF-8.
// Front ends that show more (the command line's bars) also get the progress
// events at the bottom, which the window ignores.
class RunView {
 public:
  virtual ~RunView() = default;
  virtual void SetFilesCaption(const std::string& text) = 0;      // LabelFiles
  virtual void SetFilesProgress(int position) = 0;                // ProgressBarFiles, 0..100
  virtual void SetFileDescCaption(const std::string& text) = 0;   // LabelFileDesc
  virtual void SetCurFileProgress(int position) = 0;              // ProgressBarCurFile, 0..100
  virtual void SetStatusText(const std::string& text) = 0;        // StatusBar1
  virtual void SetOpenEnabled(bool enabled) = 0;                  // ButtonOpen
  virtual void SetBootCancelCaption(const std::string& text) = 0; // ButtonBootCancel
  // Modal: returns when the user has closed it.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;

  // Programming of entry `entry` (of `file_count`), an image of `size` bytes, begins.
  virtual void FileBegun(std::int32_t /*entry*/, std::int32_t /*file_count*/,
                         std::uint32_t /*size*/) {}
  // A block of entry `entry` was sent (`offset` bytes of `size` acknowledged so far).
  virtual void BlockSent(std::int32_t /*entry*/, std::uint32_t /*offset*/, std::uint32_t /*size*/) {}
  // A block was acknowledged; `offset` bytes of `size` are now done (at most `size`).
  virtual void BlockAcknowledged(std::int32_t /*entry*/, std::uint32_t /*offset*/,
                                 std::uint32_t /*size*/) {}
  // A revision-1 bootloader acknowledged a block of entry `entry` after it
  // had been resent: its acknowledgements name no block, so the one taken may
  // be the earlier send's, and the last block of the entry cannot be confirmed.
  virtual void AcknowledgedAfterResend(std::int32_t /*entry*/) {}
  // A revision-2 bootloader's image check of entry `entry` passed.
  virtual void EntryChecked(std::int32_t /*entry*/) {}
};

}  // namespace pkgflash::run
