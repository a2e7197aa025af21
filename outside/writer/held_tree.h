// A tree about to be made into a disc image, held: every regular file in it opened once, by the
// rules of sys::TreeRules, and a private folder of this process's (0700, in the temporary folder)
// that mirrors the tree with links to the files held open (/proc/<pid>/fd/N). The image maker is
// given the mirror, so it reads the very files that were checked: a name in the tree that someone
// swaps for a link or for another file after the check changes nothing on the disc. Files and
// mirror stay until the HeldTree goes; a mirror left by a process that ended first (killed, or
// ended by a signal) goes when this user's next tree is held.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/win32/system/output_file.h"

namespace koa::writer {

class HeldTree {
 public:
  HeldTree() = default;
  HeldTree(const HeldTree&) = delete;
  HeldTree& operator=(const HeldTree&) = delete;
  ~HeldTree();

  // Adds the tree at path: a folder's contents at the image's root (contents), or the folder or
  // file under its own name. False, with *why naming the entry and what it is as sys::SpecialFileIn
  // names it, when an entry is refused or cannot be held; the tree is then unusable.
  bool Add(const std::string& path, bool contents, const sys::TreeRules& rules, std::string* why);

  // The mirror, the image maker's root; empty before the first Add.
  const std::string& Root() const { return root_; }

 private:
  bool MakeRoot(std::string* why);
  bool Take(int dirFd, const std::string& name, const std::string& shown, int depth, int mirrorFd,
            const std::string& mirrorName, std::string* why);
  bool TakeFolder(int fd, const std::string& shown, int depth, int mirrorFd, std::string* why);
  bool TakeFile(int fd, const std::string& shown, const struct stat& st, int mirrorFd, const std::string& mirrorName,
                std::string* why);
  int Reopen(int pathFd, int flags);

  sys::TreeRules rules_;
  std::string root_;
  int rootFd_ = -1;
  std::vector<int> held_;
};

}  // namespace koa::writer
