// A folder held open, handed to a component of this process that takes a folder by name (the
// squeeze engine's SaveToFolder), so that both work in the one folder held: the name handed over
// stands for the descriptor, not for a path that is looked up again.
#pragma once

#include <string>

namespace koa::sys {

// The name that stands for the folder open as fd in this process: "/proc/self/fd/N".
std::string HandOffName(int fd);

// The folder a name made by HandOffName stands for (also "/proc/PID/fd/N" with this process's
// PID), opened anew relative to that descriptor (O_RDONLY | O_DIRECTORY | O_CLOEXEC, a place of its
// own in a listing): nothing is looked up by path. -1 when name is no such name, or the descriptor
// is not open or not a folder. *shown gets the folder's path as the system names it, for messages.
int TakeHandedFolder(const std::string& name, std::string* shown);

}  // namespace koa::sys
