#pragma once

#include <string>

namespace pkgflash::sim {

// The controller's end of a pseudo-terminal. The tool opens `slave_path()` as
// its serial port. We keep a descriptor of that side open ourselves, in raw
// mode, so that the line exists (and its settings stay raw) before the tool
// opens it and between its runs; exclusive use by the tool is unaffected,
// since it applies to opens made after the tool's.
class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Opens a new pair; on failure `error` says which step failed and why.
  bool Open(std::string& error);
  // Hangs the line up: the tool's side sees the other end gone.
  void Close();
  // Bytes sent to the tool that it has not read yet (-1 when unknown).
  int UnreadByTool() const;

  bool is_open() const { return master_ >= 0; }
  int master_fd() const { return master_; }  // non-blocking
  const std::string& slave_path() const { return slave_path_; }

 private:
  int master_ = -1;
  int held_slave_ = -1;
  std::string slave_path_;
};

}  // namespace pkgflash::sim
