// The port's checks on Linux: the device file, its rights, who holds it, and
// the USB adapter's latency timer, from stat, /proc and sysfs.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "doctor/port_checks.h"
#include "serial/port_list.h"
#include "serial/posix_port_path.h"

namespace pkgflash::doctor {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a missing, unreadable or empty file, and callers read empty as "none".
// getline drops the newline, and trailing CRs and spaces are trimmed after it.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Falls back to the number as text when the user database has no entry, so the detail line never
// has a blank name.
std::string UserName(unsigned uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

std::string GroupName(unsigned gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

// The effective ids are used because they are what open is checked against. The effective gid goes
// first, then the supplementary list; a repeated gid does no harm to the std::find in
// PermissionCheck. If the second getgroups fails it returns -1, and the loop adds nothing.
UserView ThisUser() {
  UserView user;
  user.uid = ::geteuid();
  user.name = UserName(user.uid);
  user.groups.push_back(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) user.groups.push_back(groups[static_cast<std::size_t>(i)]);
  }
  return user;
}

// The port as sysfs knows it (driver, USB ids), matched by the device it leads to.
std::optional<serial::PortInfo> Listed(const fs::path& device, const MachineView& machine) {
  for (serial::PortInfo& port : serial::ListSysfsPorts({machine.sys, machine.dev})) {
    std::error_code error;
    // Each listed port's device is resolved before the comparison, so a port listed under a
    // symlink still matches the canonical `device`. Entries that cannot be resolved are skipped.
    if (fs::canonical(port.device, error) == device && !error) return std::move(port);
  }
  return std::nullopt;
}

Check ExistsCheck(const std::string& given, const std::string& path, const fs::path& device,
                  const MachineView& machine) {
  // This check always passes; CheckPort marks it failed afterwards when the file is not a
  // character device.
  Check check{"exists", true, {}, std::nullopt};
  std::string detail = device.string();
  // Builds "given: path -> device", with each part shown only where it differs from the next. For
  // example, "usb: /dev/serial/by-id/x -> /dev/ttyUSB0".
  if (path != device.string()) detail = path + " -> " + detail;
  if (given != path) detail = given + ": " + detail;
  const std::string by_id = serial::LinkLeadingTo(device.string(), machine.dev / "serial" / "by-id");
  const std::string by_path = serial::LinkLeadingTo(device.string(), machine.dev / "serial" / "by-path");
  // Only the link's file name is shown, or "none" when no link leads to the device.
  detail += "; by-id " + (by_id.empty() ? std::string("none") : fs::path(by_id).filename().string());
  detail += "; by-path " + (by_path.empty() ? std::string("none") : fs::path(by_path).filename().string());
  if (const std::optional<serial::PortInfo> listed = Listed(device, machine)) {
    detail += "; driver " + (listed->driver.empty() ? std::string("unknown") : listed->driver);
    if (!listed->vendor_id.empty()) detail += "; USB " + listed->vendor_id + ":" + listed->product_id;
    if (!listed->serial_number.empty()) detail += "; serial number " + listed->serial_number;
  } else {
    detail += "; no driver in sysfs (not a hardware port: a pseudo-terminal or another device)";
  }
  check.detail = detail;
  return check;
}

// The PID that holds a flock on the device, from /proc/locks ("1: FLOCK
// ADVISORY WRITE 4711 00:05:3 0 EOF"); 0 when none is found.
long FlockHolder(const struct stat& st, const MachineView& machine) {
  std::ifstream locks(machine.proc / "locks");
  std::string line;
  char file[64];
  // Renders the key /proc/locks uses: major and minor in hex, at least two digits, then the inode
  // in decimal. Major 0, minor 5 and inode 3 give "00:05:3".
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    // Every line is split into the same six fields. On a waiter line the second field is "->", so
    // `kind` never equals "FLOCK" there.
    fields >> number >> kind >> advisory >> mode >> pid >> where;
    // Waiters ("1: -> FLOCK ...") hold nothing.
    if (kind != "FLOCK") continue;
    // The file system's major:minor in hex, then the inode.
    if (where != file) continue;
    // A pid field that is not a number makes stol throw, and that line is skipped. The first FLOCK
    // line on this file with a readable pid is returned.
    try {
      return std::stol(pid);
    } catch (...) {
      continue;
    }
  }
  return 0;
}

std::string ProcessName(long pid, const MachineView& machine) {
  const std::string name = FirstLine(machine.proc / std::to_string(pid) / "comm");
  // "PID 4711 (minicom)", or just "PID 4711" when the process's comm cannot be read.
  return "PID " + std::to_string(pid) + (name.empty() ? std::string() : " (" + name + ")");
}

// Every other process with the device open, from /proc/*/fd.
std::vector<long> Holders(const fs::path& device, const MachineView& machine) {
  std::vector<long> pids;
  const long self = ::getpid();
  std::error_code error;
  for (fs::directory_iterator it(machine.proc, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only the all-digit entries of /proc are processes, so stol sees digits only.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    // Skips the doctor itself.
    if (pid == self) continue;
    std::error_code fd_error;
    // The fd directories of processes this user may not read give an error and are passed over
    // without a word, so only processes the user can see are reported.
    for (fs::directory_iterator fd(it->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
         fd.increment(fd_error)) {
      std::error_code link_error;
      const fs::path target = fs::read_symlink(fd->path(), link_error);
      if (!link_error && target == device) {
        pids.push_back(pid);
        // Stops at the first matching descriptor, so each pid is listed once.
        break;
      }
    }
  }
  return pids;
}

// A UUCP lock file (LCK..ttyUSB0) naming a process that still runs.
std::string LockFile(const fs::path& device, const MachineView& machine) {
  for (const fs::path& folder : machine.lock_folders) {
    const fs::path file = folder / ("LCK.." + device.filename().string());
    std::error_code error;
    if (!fs::exists(file, error)) continue;
    long pid = 0;
    std::istringstream(FirstLine(file)) >> pid;
    // A lock file whose pid is not a number, is zero, or has no /proc entry is taken as stale and
    // ignored. The first live lock found in the folder order wins.
    if (pid > 0 && fs::exists(machine.proc / std::to_string(pid), error)) {
      return file.string() + ", by " + ProcessName(pid, machine);
    }
  }
  return {};
}

Check InUseCheck(const fs::path& device, const struct stat& st, const MachineView& machine) {
  Check check{"in-use", true, {}, std::nullopt};
  std::string held;
  // O_NONBLOCK keeps the open from waiting on modem lines, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // EBUSY is what an exclusive (TIOCEXCL) open gives. Any other open failure, such as EACCES,
  // leaves `held` empty and is left for the permission check to report.
  if (fd < 0 && errno == EBUSY) {
    held = "another program opened it for itself alone (TIOCEXCL)";
  } else if (fd >= 0) {
    // Trying a non-blocking exclusive flock tells whether another process holds one. When the lock
    // is taken here, it is released again straight away.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      const long pid = FlockHolder(st, machine);
      held = "it is locked (flock) by " + (pid > 0 ? ProcessName(pid, machine) : std::string("another program"));
    } else {
      (void)::flock(fd, LOCK_UN);
    }
    (void)::close(fd);
  }
  // The UUCP lock files are looked at only when neither an exclusive open nor a flock was found.
  if (held.empty()) {
    if (const std::string lock = LockFile(device, machine); !lock.empty()) held = "it is locked by the lock file " + lock;
  }
  std::string open_in;
  for (const long pid : Holders(device, machine)) {
    open_in += (open_in.empty() ? "" : ", ") + ProcessName(pid, machine);
  }
  if (!held.empty()) {
    check.ok = false;
    check.detail = device.string() + ": " + held + (open_in.empty() ? "" : "; open in " + open_in);
    check.hint = "close the program that holds the port (a terminal program, another pkgflash, ModemManager: "
                 "sudo systemctl stop ModemManager), then run the doctor again";
  } else if (!open_in.empty()) {
    check.detail = device.string() + ": not locked, but open in " + open_in +
                   "; a program that reads it takes the bootloader's replies away";
  } else {
    check.detail = device.string() + ": no other process holds it";
  }
  return check;
}

Check LatencyCheck(const fs::path& device, const MachineView& machine) {
  Check check{"latency", true, {}, std::nullopt};
  const std::string name = device.filename().string();
  const fs::path timer = machine.sys / "class" / "tty" / name / "device" / "latency_timer";
  const std::string value = FirstLine(timer);
  // Drivers without this sysfs file pass with a note. Only a value of 1 ms or less passes, so a
  // timer of 16 fails.
  if (value.empty()) {
    check.detail = name + ": the driver has no latency timer";
    return check;
  }
  long ms = 0;
  std::istringstream(value) >> ms;
  check.ok = ms <= 1;
  check.detail = name + ": latency timer " + std::to_string(ms) + " ms" +
                 (check.ok ? "" : ": each short reply waits up to that long before the adapter hands it over");
  if (!check.ok) {
    check.hint = "install the udev rule the package ships: sudo cp " + machine.latency_rule +
                 " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger "
                 "--subsystem-match=usb-serial; or until it is unplugged: echo 1 | sudo tee "
                 "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
  }
  return check;
}

}  // namespace

std::vector<Check> CheckPort(const std::string& given, const std::string& path, const MachineView& machine) {
  const std::string file = serial::PosixPortPath(path);
  struct stat st {};
  // stat follows symlinks. When it fails, a failed "exists" is the only check returned.
  if (::stat(file.c_str(), &st) != 0) {
    const int error = errno;
    Check exists{"exists", false, file + ": " + std::strerror(error), std::nullopt};
    exists.hint = "check that the adapter is plugged in and the name is right; pkgflash ports lists the ports of "
                  "this machine";
    return {exists};
  }
  std::error_code error;
  const fs::path device = fs::canonical(file, error);
  std::vector<Check> checks;
  // When canonical fails, the name as stat found it stands in for the resolved device in every
  // later check.
  checks.push_back(ExistsCheck(given, file, error ? fs::path(file) : device, machine));
  // A file that exists but is not a character device fails "exists", and no further checks run.
  if (!S_ISCHR(st.st_mode)) {
    checks.back().ok = false;
    checks.back().detail += "; it is not a character device, so not a serial port";
    checks.back().hint = "name the serial port itself; pkgflash ports lists the ports of this machine";
    return checks;
  }
  // Only the nine permission bits are kept, which is what PermissionCheck's class masks and
  // ModeText expect.
  const FileRights rights{static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(st.st_uid),
                          UserName(st.st_uid), static_cast<unsigned>(st.st_gid), GroupName(st.st_gid)};
  // machine.user, when set, replaces this process's own user.
  checks.push_back(PermissionCheck(device.string(), rights, machine.user ? *machine.user : ThisUser()));
  checks.push_back(InUseCheck(device, st, machine));
  checks.push_back(LatencyCheck(device, machine));
  return checks;
}

}  // namespace pkgflash::doctor
