#pragma once

#include <cstdint>
#include <string>

#include "run/run_events.h"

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

// Asked by the run before it reports its completion: what must back the
// success (a run log's records) is written then, and the run reports no
// success that is not backed.
class CompletionGate {
 public:
  virtual ~CompletionGate() = default;
  // False when what must back the success could not be written.
  virtual bool MayComplete() = 0;
};

// The record of a run (a run log's recorder): it takes the run's events
// first, and as the completion gate writes what backs a success before the
// run reports it.
class RunRecord : public RunObserver, public CompletionGate {
 public:
  // True once a record of the current run could not be written: its product
  // does not count as programmed, and the run must end.
  virtual bool RecordFailed() const = 0;
};

// The window's controls, as the window renderer (run/window_renderer.h)
// writes them from the run's events. Texts are UTF-8.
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
};

}  // namespace pkgflash::run
