// Permission hints for devices the user may not open.
#include "access.h"

#include <cstdio>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "printable.h"

namespace {

// The group that may read and write the device, or nullptr when none may
// (or the device cannot be looked at).
const char *access_group(const struct stat &info) {
  if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || info.st_gid == 0) return nullptr;
  const struct group *group = getgrgid(info.st_gid);
  return group ? group->gr_name : nullptr;
}

}  // namespace

void hint_no_access(const char *path) {
  struct stat info;
  if (stat(path, &info) != 0) return;
  const std::string shown = printable_device_text(path);
  if (const char *group = access_group(info)) {
    fprintf(stderr, "hint: %s belongs to group %s; add yourself with: sudo usermod -aG %s $USER, then log in again\n",
            shown.c_str(), group, group);
    return;
  }
  const struct passwd *owner = getpwuid(info.st_uid);
  fprintf(stderr, "hint: %s (mode %04o, owner %s) is open to no group; a udev rule can give your group access\n",
          shown.c_str(), static_cast<unsigned>(info.st_mode & 07777), owner ? owner->pw_name : "unknown");
}

void describe_no_access(const char *path, char *text, size_t size) {
  struct stat info;
  const char *group = stat(path, &info) == 0 ? access_group(info) : nullptr;
  if (group)
    snprintf(text, size, "permission denied (group %s)", group);
  else
    snprintf(text, size, "permission denied");
}
