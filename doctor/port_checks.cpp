// The permission verdict, the same on every platform that has file modes.
#include "doctor/port_checks.h"

#include <algorithm>

namespace pkgflash::doctor {
namespace {

// "crw-rw----" for a character device with mode 0660.
std::string ModeText(unsigned mode) {
  std::string text = "c";
  const char letters[] = {'r', 'w', 'x'};
  // Bits 8 down to 0 map to r, w, x of owner, group and others in turn: bit 8 gives letters[0]
  // 'r', bit 6 gives 'x', bit 2 gives 'r' again. For 0660 this yields "crw-rw----". The leading
  // 'c' is written whatever the file type.
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) != 0 ? letters[(8 - bit) % 3] : '-';
  return text;
}

}  // namespace

Check PermissionCheck(const std::string& path, const FileRights& rights, const UserView& user) {
  constexpr unsigned kOwner = 0600;
  constexpr unsigned kGroup = 0060;
  constexpr unsigned kOthers = 0006;
  Check check{"permission", false, {}, std::nullopt};
  // user.groups holds the primary group as well as the supplementary ones, so a device whose group
  // is the user's primary group counts as in the group.
  const bool in_group = std::find(user.groups.begin(), user.groups.end(), rights.group_gid) != user.groups.end();
  // The first class the user is in decides, as the kernel does.
  if (user.uid == 0) {
    check.ok = true;
  } else if (user.uid == rights.owner_uid) {
    // Read and write must both be set for the class: 0400 or 0200 alone fails.
    check.ok = (rights.mode & kOwner) == kOwner;
  } else if (in_group) {
    check.ok = (rights.mode & kGroup) == kGroup;
  } else {
    check.ok = (rights.mode & kOthers) == kOthers;
  }
  check.detail = path + ": " + ModeText(rights.mode) + ", owner " + rights.owner + ", group " + rights.group +
                 "; user " + user.name + (check.ok ? " may read and write it" : " may not read and write it");
  if (!check.ok) {
    // The join-the-group hint is given only when the group's bits would be enough and the user is
    // neither owner nor member. Every other failure gets the udev-rule hint.
    if (user.uid != rights.owner_uid && !in_group && (rights.mode & kGroup) == kGroup) {
      check.hint = "add " + user.name + " to the group " + rights.group + ": sudo adduser " + user.name + " " +
                   rights.group + ", then log out and in again";
    } else {
      check.hint = "the group " + rights.group + " may not use it either: ask the administrator for a udev rule "
                   "that gives the port to the group dialout (mode 0660), then join it: sudo adduser " +
                   user.name + " dialout";
    }
  }
  return check;
}

}  // namespace pkgflash::doctor
