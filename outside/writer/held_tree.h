// A tree about to be made into a disc image, held: every regular file in it opened once, by the
// rules of TreeRules, and a private folder of this process's (0700, in the temporary folder)
// that mirrors the tree with links to the files held open (/proc/<pid>/fd/N). The image maker is
// given the mirror, so it reads the very files that were checked: a name in the tree that someone
// swaps for a link or for another file after the check changes nothing on the disc. Files and
// mirror stay until the HeldTree goes; a mirror left by a process that ended first (killed, or
// ended by a signal) goes when this user's next tree is held. This is the one walk of a tree to be
// burnt: what it refuses, and why, is what every caller says.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/system/output_file.h"

namespace koa::writer {

// What a tree about to be burnt may not hold besides what no disc holds (a FIFO, a socket, a
// device, or a link to one, a folder deeper than a loop of links would make it).
struct TreeRules {
  bool brokenLinks = false;  // a link to nothing is refused ("is a symbolic link to nothing")
  // A link made by another user than this process's (or root) is refused ("is a symbolic link
  // another user (uid 1002) made: not followed"): it could lead to a file of ours that user may not
  // read, and put it where that user can.
  bool othersLinks = false;
  uint64_t maxFileBytes = 0;  // a larger regular file is refused with its size (0: no limit)
};

// Why a tree cannot be held: the entry, and what keeps it off the disc (a sentence without the
// entry, e.g. "is a FIFO, not a regular file; a disc holds only files and folders").
struct TreeRefusal {
  std::string file, reason;
  bool Empty() const { return reason.empty(); }
  std::string Text() const { return file.empty() ? reason : file + " " + reason; }
};

class HeldTree {
 public:
  HeldTree() = default;
  HeldTree(const HeldTree&) = delete;
  HeldTree& operator=(const HeldTree&) = delete;
  ~HeldTree();

  // Adds the tree at path: a folder's contents at the image's root (contents), or the folder or
  // file under its own name. False, with *refused naming the entry and why, when an entry is
  // refused or cannot be held; the tree is then unusable.
  bool Add(const std::string& path, bool contents, const TreeRules& rules, TreeRefusal* refused);

  // The mirror, the image maker's root; empty before the first Add.
  const std::string& Root() const { return root_; }
  // The bytes of the files held.
  uint64_t Bytes() const { return bytes_; }

 private:
  bool MakeRoot(TreeRefusal* refused);
  bool Take(int dirFd, const std::string& name, const std::string& shown, int depth, int mirrorFd,
            const std::string& mirrorName, TreeRefusal* refused);
  bool TakeFolder(int fd, const std::string& shown, int depth, int mirrorFd, TreeRefusal* refused);
  bool TakeFile(int fd, const std::string& shown, const struct stat& st, int mirrorFd,
                const std::string& mirrorName, TreeRefusal* refused);

  TreeRules rules_;
  std::string root_;
  int rootFd_ = -1;
  std::vector<int> held_;
  uint64_t bytes_ = 0;
};

}  // namespace koa::writer
