#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doctor/diagnosis.h"

namespace pkgflash::doctor {

// Who asks: the user whose rights an open would have.
struct UserView {
  unsigned uid = 0;
  std::string name;
  std::vector<unsigned> groups;  // the primary group among them
};

// Where the checks look; tests point them at a made-up machine and user.
struct MachineView {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
  std::filesystem::path proc = "/proc";
  std::vector<std::filesystem::path> lock_folders = {"/var/lock", "/run/lock"};
  std::optional<UserView> user;  // empty: this process's own
  // Where the package's udev rule for FTDI adapters is installed.
  std::string latency_rule = "/usr/share/pkgflash/udev/60-pkgflash-ftdi-latency.rules";
};

// The rights on a device file, as stat gives them.
struct FileRights {
  unsigned mode = 0;  // the permission bits
  unsigned owner_uid = 0;
  std::string owner;
  unsigned group_gid = 0;
  std::string group;
};

// "permission": may `user` open a file with `rights` for reading and
// writing? Root may; otherwise the owner's, the group's or the others' bits
// decide, the first class the user is in. The hint names the group to join.
Check PermissionCheck(const std::string& path, const FileRights& rights, const UserView& user);

// The checks of the port `path` (the resolved name; `given` as the user
// wrote it): "exists", then, when it does, "permission", "in-use" and
// "latency" on POSIX; "exists" (the COM name and its driver) and "in-use"
// on Windows.
std::vector<Check> CheckPort(const std::string& given, const std::string& path, const MachineView& machine = {});

}  // namespace pkgflash::doctor
