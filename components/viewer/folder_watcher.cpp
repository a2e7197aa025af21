#include "components/viewer/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stop_token>
#include <thread>

namespace koa::components {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

std::uint32_t MaskFor(std::uint32_t filter) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (filter & kChangeFileAndDirName) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  return mask;
}

}  // namespace

TZUTspFolderWatcher::TZUTspFolderWatcher(std::shared_ptr<koa::vcl::TWindowHandle> window,
                                         const std::string& folder_path, LPCITEMIDLIST folder_id,
                                         std::uint32_t change_filter)
    : window_(std::move(window)),
      folder_path_(folder_path),
      change_filter_(change_filter),
      folder_id_(koa::shell::CopyIDList(folder_id)),
      serial_(g_next_serial++) {
  // A failure here (the per-user inotify limit) is reported by Execute as a failed start.
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The folder's own watch is placed here, on the creating thread, right after its owner listed
  // the folder: placed when the thread first runs, a change made before that (a loaded machine
  // can take a while to schedule it) would never be seen.
  if (inotify_ >= 0 && wake_ >= 0)
    own_watch_ = inotify_add_watch(inotify_, folder_path_.c_str(), MaskFor(change_filter_));
}

TZUTspFolderWatcher::~TZUTspFolderWatcher() {
  // Join first; only then are the descriptors and the item list let go.
  TerminateAndWait();
  // Closing an inotify instance waits for the kernel's grace period (milliseconds); the GUI thread
  // does not wait for that.
  const int fds[2] = {inotify_, wake_};
  std::thread([fds] {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }).detach();
}

bool TZUTspFolderWatcher::AddFolder(const std::string& path) {
  if (inotify_ < 0) return false;
  const int wd = inotify_add_watch(inotify_, path.c_str(), MaskFor(change_filter_) & ~(IN_DELETE_SELF | IN_MOVE_SELF));
  if (wd < 0) return false;
  std::lock_guard lock(watches_mutex_);
  extra_watches_.emplace_back(path, wd);
  return true;
}

void TZUTspFolderWatcher::RemoveFolder(const std::string& path) {
  std::lock_guard lock(watches_mutex_);
  for (auto it = extra_watches_.begin(); it != extra_watches_.end(); ++it) {
    if (it->first == path) {
      inotify_rm_watch(inotify_, it->second);
      extra_watches_.erase(it);
      return;
    }
  }
}

void TZUTspFolderWatcher::Execute() {
  const auto serial = static_cast<koa::vcl::LPARAM>(serial_);
  const int own = own_watch_;
  if (own < 0) {
    koa::vcl::PostMessage(window_, kMsgFolderWatcher, 1, serial);
    return;
  }
  const std::stop_token stop = StopToken();
  const int wake = wake_;
  std::stop_callback wake_on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  });
  alignas(inotify_event) char buf[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop.stop_requested()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // Drain every event; the whole batch is one signal.
    bool signal = false, last = false;
    for (;;) {
      const ssize_t n = read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) signal = true;
        if (e->wd == own && (e->mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF))) {
          signal = last = true;  // the folder itself is gone: one last signal, then the end
        } else if (!(e->mask & IN_IGNORED)) {
          signal = true;
        }
      }
    }
    if (signal) {
      koa::vcl::SendMessageFromThread(window_, kMsgFolderWatcher,
                                      reinterpret_cast<koa::vcl::WPARAM>(folder_id_.get()), serial, stop);
    }
    if (last) break;
  }
}

TZUTspFWMessenger::TZUTspFWMessenger(koa::vcl::TComponent* AOwner, TFolderWatchOwner* viewer)
    : TComponent(AOwner), viewer_(viewer), timer_(new koa::vcl::TTimer(this)) {
  timer_->SetInterval(500);
  timer_->OnTimer = [this](koa::vcl::TObject* s) { MessengerTimer(s); };
}

TZUTspFWMessenger::~TZUTspFWMessenger() { timer_->SetEnabled(false); }

void TZUTspFWMessenger::AddSignal(std::uint64_t watcher) {
  if (busy_) {
    // A refresh is running (we are inside it, in a nested loop): the next period takes it.
    if (std::find(deferred_.begin(), deferred_.end(), watcher) == deferred_.end()) deferred_.push_back(watcher);
    return;
  }
  if (timer_->Enabled()) restart_ = true;
  if (!IsPending(watcher)) pending_.push_back(watcher);
  timer_->SetEnabled(true);
}

bool TZUTspFWMessenger::IsPending(std::uint64_t watcher) const {
  return std::find(pending_.begin(), pending_.end(), watcher) != pending_.end();
}

void TZUTspFWMessenger::Remove(std::uint64_t watcher) {
  std::erase(pending_, watcher);
  std::erase(deferred_, watcher);
}

void TZUTspFWMessenger::MessengerTimer(koa::vcl::TObject*) {
  if (busy_) return;
  if (restart_) {
    restart_ = false;
    return;
  }
  timer_->SetEnabled(false);
  busy_ = true;
  // Each refresh may stop watchers; the list is taken first and every entry is looked up afresh.
  const std::vector<std::uint64_t> pending = std::move(pending_);
  pending_.clear();
  for (auto w : pending)
    if (LPCITEMIDLIST id = viewer_->TreeWatcherFolder(w)) viewer_->ReloadDir(id);
  for (auto w : pending) {
    if (LPCITEMIDLIST id = viewer_->ListWatcherFolder(w)) {
      viewer_->ReloadDir(id);
      break;
    }
  }
  busy_ = false;
  if (!deferred_.empty()) {
    for (auto w : deferred_)
      if (!IsPending(w)) pending_.push_back(w);
    deferred_.clear();
    timer_->SetEnabled(true);
  }
}

}  // namespace koa::components
