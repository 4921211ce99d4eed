// Why this program may not open a device, said so that the user can act.
#ifndef KESTRIN_ACCESS_H
#define KESTRIN_ACCESS_H

#include <cstddef>

// Prints a "hint:" line on the standard error stream for a device that
// refused the open with EACCES: the group that has access and how to join
// it, or, when no group may use the device, its owner and mode. `path` is
// the device's real path; the hint shows it as messages show device names.
void hint_no_access(const char *path);

// The same in a few words for a list of ports: "permission denied (group
// dialout)". Writes into text[size].
void describe_no_access(const char *path, char *text, size_t size);

#endif
