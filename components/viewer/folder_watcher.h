// The file viewer's change watching: folder-watcher threads and the messenger that gathers their
// signals into one refresh per quiet period.
//
// A watcher waits on inotify for names appearing, vanishing or moving in its folder (and in the
// further folders its owner adds, since inotify has no whole-subtree watch), then sends the
// watcher message to the viewer's window and waits until it is handled. The message names the
// watcher by serial number (lParam), never by address; wParam is the watcher's own copy of its
// folder's item list, read by the GUI thread while the watcher waits in the send, or 1 when the
// watch could not be set up (posted). A stop request wakes the watcher at once (an eventfd) and
// withdraws a signal still queued, so stopping and joining a watcher never waits on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/extctrls.h"
#include "platform/vcl/threads.h"
#include "platform/win32/shell/idlist.h"

namespace koa::components {

inline constexpr unsigned kMsgFolderWatcher = 0x8067;
// Names only: files and folders created, deleted or renamed.
inline constexpr std::uint32_t kChangeFileAndDirName = 3;

class TZUTspFolderWatcher : public koa::vcl::TThread {
 public:
  // Made suspended: the creator sets it up, then calls Resume.
  TZUTspFolderWatcher(std::shared_ptr<koa::vcl::TWindowHandle> window, const std::string& folder_path,
                      LPCITEMIDLIST folder_id, std::uint32_t change_filter);
  ~TZUTspFolderWatcher() override;

  std::uint64_t Serial() const { return serial_; }
  const std::string& FolderPath() const { return folder_path_; }
  LPCITEMIDLIST FolderID() const { return folder_id_.get(); }
  bool WatchSubtree = true;
  // Adds a further folder to watch (a descendant node of a tree watcher); any thread.
  bool AddFolder(const std::string& path);
  void RemoveFolder(const std::string& path);

 protected:
  void Execute() override;

 private:
  std::shared_ptr<koa::vcl::TWindowHandle> window_;
  std::string folder_path_;
  std::uint32_t change_filter_;
  koa::shell::IDListPtr folder_id_;
  std::uint64_t serial_;
  int inotify_ = -1;
  int wake_ = -1;
  int own_watch_ = -1;
  std::mutex watches_mutex_;
  std::vector<std::pair<std::string, int>> extra_watches_;
};

// What the messenger needs of its viewer: which watchers exist now (by serial) and the refresh.
class TFolderWatchOwner {
 public:
  // The folder of the tree watcher with this serial, or null when there is none.
  virtual LPCITEMIDLIST TreeWatcherFolder(std::uint64_t serial) = 0;
  // The folder of the list watcher when it has this serial, else null.
  virtual LPCITEMIDLIST ListWatcherFolder(std::uint64_t serial) = 0;
  virtual void ReloadDir(LPCITEMIDLIST folder_id) = 0;

 protected:
  ~TFolderWatchOwner() = default;
};

// Gathers signals: a burst is handled once no new signal has come for a whole 500 ms timer period,
// so 500 to 1000 ms after its last signal. Signals that arrive while a refresh runs (a host's modal
// dialog can run nested message loops inside it) wait for the next period instead of being lost.
class TZUTspFWMessenger : public koa::vcl::TComponent {
 public:
  TZUTspFWMessenger(koa::vcl::TComponent* AOwner, TFolderWatchOwner* viewer);
  ~TZUTspFWMessenger() override;
  void AddSignal(std::uint64_t watcher);
  bool IsPending(std::uint64_t watcher) const;
  // A stopped watcher leaves the pending lists.
  void Remove(std::uint64_t watcher);
  koa::vcl::TTimer* Timer() const { return timer_; }

 private:
  void MessengerTimer(koa::vcl::TObject* Sender);
  bool restart_ = false;
  bool busy_ = false;
  TFolderWatchOwner* viewer_;
  std::vector<std::uint64_t> pending_;
  std::vector<std::uint64_t> deferred_;
  koa::vcl::TTimer* timer_;
};

}  // namespace koa::components
