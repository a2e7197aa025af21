// The navigation in a server process: the protocol, the server's loop and the player's side.
//
// One request, one answer, over a stream socket pair. A request is [u32 op][u32 size][size bytes];
// an answer is [u32 size][size bytes], its first byte 1 for success. Numbers are in this machine's
// order (both ends are built from one tree and run on one machine). The server serves one player and
// ends when the player closes its end; the player ends the server when it stops answering in time.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "outside/dvdplayer/navigator.h"
#include "platform/win32/system/process.h"

extern char** environ;

namespace koa::dvdplayer {
namespace {

enum Op : std::uint32_t {
  kOpOpen = 1,
  kOpNext,
  kOpStillSkip,
  kOpWaitSkip,
  kOpTimeSearch,
  kOpPartPlay,
  kOpMenuCall,
  kOpSelectButton,
  kOpActivateButton,
  kOpState,
  kOpAudioLanguage,
  kOpSelectAudioLanguage,
};

// The most a message may carry: a batch of steps with their PCIs, with room to spare.
constexpr std::uint32_t kMaxMessage = 1u << 20;

// How long the player waits for an answer before it takes the server for hung. An open reads every
// IFO of the disc (a drive may have to spin up first); a step reads a few blocks.
constexpr auto kOpenBound = std::chrono::seconds(30);
constexpr auto kAnswerBound = std::chrono::seconds(10);

static_assert(std::is_trivially_copyable_v<NavState> && std::is_trivially_copyable_v<pci_t>);

class Out {
 public:
  template <class T>
  Out& Put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  Out& PutBytes(const std::uint8_t* p, std::size_t n) {
    Put(static_cast<std::uint32_t>(n));
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  Out& PutString(const std::string& s) {
    return PutBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a message; every read is checked against its end (the other side is not trusted to be
// well).
class In {
 public:
  In(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  template <class T>
  bool Get(T* v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) return Bad();
    std::memcpy(v, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }
  bool GetBytes(std::vector<std::uint8_t>* out, std::size_t max) {
    std::uint32_t n = 0;
    if (!Get(&n) || n > max || static_cast<std::size_t>(end_ - p_) < n) return Bad();
    out->assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  bool GetString(std::string* out, std::size_t max) {
    std::vector<std::uint8_t> b;
    if (!GetBytes(&b, max)) return false;
    out->assign(b.begin(), b.end());
    return true;
  }
  bool Ok() const { return ok_; }

 private:
  bool Bad() {
    ok_ = false;
    p_ = end_;
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads n bytes; with a deadline, gives up when it passes (false, *timed_out set).
bool ReadAll(int fd, std::uint8_t* p, std::size_t n, const std::chrono::steady_clock::time_point* deadline,
             bool* timed_out) {
  while (n > 0) {
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *timed_out = true;
        return false;
      }
      pollfd pfd{fd, POLLIN, 0};
      const int r = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
    }
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// ---- the server ----

void PutState(Out& o, const NavState& s) {
  o.Put(s);
}

std::vector<std::uint8_t> Answer(Navigator& nav, std::uint32_t op, In& in) {
  Out o;
  switch (op) {
    case kOpOpen: {
      std::string folder;
      if (!in.GetString(&folder, PATH_MAX)) break;
      NavDiscInfo info;
      std::string why;
      const bool ok = nav.Open(folder, &info, &why);
      o.Put<std::uint8_t>(ok).PutString(why);
      o.Put<std::int32_t>(info.TitleCount).Put<std::int32_t>(info.MenuFlags);
      o.Put<std::uint32_t>(static_cast<std::uint32_t>(info.AudioStreams.size()));
      for (const auto& streams : info.AudioStreams) {
        o.Put<std::uint32_t>(static_cast<std::uint32_t>(streams.size()));
        for (const NavAudioStream& s : streams)
          o.Put<std::int32_t>(s.Coding).Put<std::int32_t>(s.Physical).Put<std::uint8_t>(s.Usable);
      }
      return std::move(o.Bytes());
    }
    case kOpNext: {
      std::vector<NavStep> steps;
      std::string why;
      const bool ok = nav.Next(&steps, &why, nullptr);
      o.Put<std::uint8_t>(ok).PutString(why).Put<std::uint32_t>(static_cast<std::uint32_t>(steps.size()));
      for (const NavStep& s : steps) {
        o.Put<std::int32_t>(s.Event);
        PutState(o, s.State);
        o.Put<std::uint8_t>(s.HasPci);
        if (s.HasPci) o.Put(s.Pci);
        o.PutBytes(s.Data.data(), s.Data.size());
      }
      return std::move(o.Bytes());
    }
    case kOpStillSkip:
      o.Put<std::uint8_t>(nav.StillSkip());
      return std::move(o.Bytes());
    case kOpWaitSkip:
      o.Put<std::uint8_t>(nav.WaitSkip());
      return std::move(o.Bytes());
    case kOpTimeSearch: {
      std::uint64_t t = 0;
      if (!in.Get(&t)) break;
      NavState s;
      const bool ok = nav.TimeSearch(t, &s);
      o.Put<std::uint8_t>(ok);
      PutState(o, s);
      return std::move(o.Bytes());
    }
    case kOpPartPlay: {
      std::int32_t title = 0, part = 0;
      if (!in.Get(&title) || !in.Get(&part)) break;
      NavState s;
      const bool ok = nav.PartPlay(title, part, &s);
      o.Put<std::uint8_t>(ok);
      PutState(o, s);
      return std::move(o.Bytes());
    }
    case kOpMenuCall: {
      std::int32_t menu = 0;
      if (!in.Get(&menu)) break;
      NavState s;
      const bool ok = nav.MenuCall(menu, &s);
      o.Put<std::uint8_t>(ok);
      PutState(o, s);
      return std::move(o.Bytes());
    }
    case kOpSelectButton:
    case kOpActivateButton: {
      pci_t pci;
      std::int32_t button = 0;
      if (!in.Get(&pci) || !in.Get(&button)) break;
      NavState s;
      const bool ok =
          op == kOpSelectButton ? nav.SelectButton(pci, button, &s) : nav.ActivateButton(pci, button, &s);
      o.Put<std::uint8_t>(ok);
      PutState(o, s);
      return std::move(o.Bytes());
    }
    case kOpState: {
      NavState s;
      const bool ok = nav.State(&s);
      o.Put<std::uint8_t>(ok);
      PutState(o, s);
      return std::move(o.Bytes());
    }
    case kOpAudioLanguage: {
      std::int32_t stream = 0;
      if (!in.Get(&stream)) break;
      o.Put<std::uint8_t>(1).Put<std::uint16_t>(nav.AudioStreamLanguage(stream));
      return std::move(o.Bytes());
    }
    case kOpSelectAudioLanguage: {
      std::string code;
      if (!in.GetString(&code, 8)) break;
      o.Put<std::uint8_t>(nav.SelectAudioLanguage(code));
      return std::move(o.Bytes());
    }
  }
  return {};  // not understood: the player takes the server for lost
}

// ---- the player's side ----

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "the navigation server was ended by signal " + std::to_string(sig) +
           (name ? std::string(" (SIG") + name + ")" : "");
  }
  if (WIFEXITED(status))
    return "the navigation server ended with status " + std::to_string(WEXITSTATUS(status));
  return "the navigation server ended";
}

class RemoteNavigator final : public Navigator {
 public:
  explicit RemoteNavigator(const std::string& server) {
    std::string path = server.empty() ? FindNavigationServer() : server;
    if (path.empty()) {
      lost_ = "the navigation server koa-dvdnav-server is not beside the program";
      return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      lost_ = std::string("no socket for the navigation server: ") + std::strerror(errno);
      return;
    }
    fd_ = sv[0];
    int child = sv[1];
    if (child == 3) {  // dup2 onto itself would keep close-on-exec
      child = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
      close(sv[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const koa::sys::SpawnAttributes attr;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int err = child < 0 ? errno : posix_spawn(&pid_, path.c_str(), &actions, attr.Get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (child >= 0) close(child);
    if (err != 0) {
      pid_ = -1;
      lost_ = "the navigation server " + path + " cannot be started: " + std::strerror(err);
    }
  }

  ~RemoteNavigator() override { End(); }

  void StartOpen(const std::string& Folder) override {
    std::lock_guard<std::mutex> lock(mu_);
    Out o;
    o.PutString(Folder);
    if (SendLocked(kOpOpen, o)) started_open_ = Folder;
  }

  bool Open(const std::string& Folder, NavDiscInfo* Info, std::string* Why) override {
    std::lock_guard<std::mutex> lock(mu_);
    *Info = {};
    Out o;
    o.PutString(Folder);
    std::vector<std::uint8_t> answer;
    ahead_.clear();
    const bool started = started_open_ && *started_open_ == Folder;
    if (started_open_ && !started) {  // an open of another folder is under way: its answer goes first
      if (!ReceiveLocked(kOpenBound, &answer)) return LostLocked(Why);
    }
    started_open_.reset();
    if (!(started ? ReceiveLocked(kOpenBound, &answer) : CallLocked(kOpOpen, o, kOpenBound, &answer)))
      return LostLocked(Why);
    ahead_.clear();
    In in(answer.data(), answer.size());
    std::uint8_t ok = 0;
    std::uint32_t titles = 0;
    in.Get(&ok);
    in.GetString(Why, 4096);
    in.Get(&Info->TitleCount);
    in.Get(&Info->MenuFlags);
    in.Get(&titles);
    for (std::uint32_t t = 0; in.Ok() && t < titles && t < 100; ++t) {
      std::uint32_t n = 0;
      if (!in.Get(&n) || n > 8) break;
      auto& streams = Info->AudioStreams.emplace_back();
      for (std::uint32_t i = 0; i < n; ++i) {
        NavAudioStream s;
        std::uint8_t usable = 0;
        in.Get(&s.Coding);
        in.Get(&s.Physical);
        in.Get(&usable);
        s.Usable = usable != 0;
        streams.push_back(s);
      }
    }
    if (!in.Ok() || titles > 100) return BadAnswerLocked(Why);
    return ok != 0;
  }

  bool Next(std::vector<NavStep>* Steps, std::string* Why, std::uint64_t* AtMoves) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (AtMoves) *AtMoves = moves_;
    if (!SettleLocked()) return LostLocked(Why);
    bool ok = ahead_ok_;
    if (ahead_.empty()) {
      Out o;
      std::vector<std::uint8_t> answer;
      if (!CallLocked(kOpNext, o, kAnswerBound, &answer)) return LostLocked(Why);
      if (!ParseStepsLocked(answer, &ok, Why)) return false;
    }
    if (Why && !ok) *Why = ahead_why_;
    for (NavStep& step : ahead_) Steps->push_back(std::move(step));
    ahead_.clear();
    // The server reads the next steps while the player uses these.
    Out o;
    if (ok && !Steps->empty() && ReadsOnAfter(Steps->back().Event) && SendLocked(kOpNext, o))
      next_in_flight_ = true;
    return ok;
  }

  bool StillSkip() override { return Simple(kOpStillSkip); }
  bool WaitSkip() override { return Simple(kOpWaitSkip); }

  bool TimeSearch(std::uint64_t Time90k, NavState* State) override {
    Out o;
    o.Put(Time90k);
    return Move(kOpTimeSearch, o, State);
  }
  bool PartPlay(int Title, int Part, NavState* State) override {
    Out o;
    o.Put<std::int32_t>(Title).Put<std::int32_t>(Part);
    return Move(kOpPartPlay, o, State);
  }
  bool MenuCall(int Menu, NavState* State) override {
    Out o;
    o.Put<std::int32_t>(Menu);
    return Move(kOpMenuCall, o, State);
  }
  bool SelectButton(const pci_t& Pci, int Button, NavState* State) override {
    std::lock_guard<std::mutex> lock(mu_);
    return ButtonLocked(kOpSelectButton, Pci, Button, State);
  }
  bool ActivateButton(const pci_t& Pci, int Button, NavState* State) override {
    std::lock_guard<std::mutex> lock(mu_);
    return ButtonLocked(kOpActivateButton, Pci, Button, State);
  }

  std::uint64_t Moves() const override { return moves_; }

  bool State(NavState* State) override {
    Out o;
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint8_t> answer;
    if (!CallLocked(kOpState, o, kAnswerBound, &answer)) return false;
    In in(answer.data(), answer.size());
    std::uint8_t ok = 0;
    in.Get(&ok);
    in.Get(State);
    if (!in.Ok()) return BadAnswerLocked(nullptr);
    return ok != 0;
  }

  std::uint16_t AudioStreamLanguage(int Stream) override {
    Out o;
    o.Put<std::int32_t>(Stream);
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint8_t> answer;
    if (!CallLocked(kOpAudioLanguage, o, kAnswerBound, &answer)) return 0xFFFF;
    In in(answer.data(), answer.size());
    std::uint8_t ok = 0;
    std::uint16_t lang = 0xFFFF;
    in.Get(&ok);
    in.Get(&lang);
    if (!in.Ok()) BadAnswerLocked(nullptr);
    return in.Ok() ? lang : 0xFFFF;
  }

  bool SelectAudioLanguage(const std::string& Code) override {
    Out o;
    o.PutString(Code);
    return Simple(kOpSelectAudioLanguage, &o);
  }

  bool Lost(std::string* Why) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (lost_.empty()) return false;
    if (Why) *Why = lost_;
    return true;
  }

  void OnLost(std::function<void()> Handler) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      on_lost_ = std::move(Handler);
      if (lost_.empty()) {
        if (!watcher_.joinable()) StartWatchLocked();
        return;
      }
    }
    CallOnLost();
  }

 private:
  // Sends a request and waits for its answer within the bound. On any failure the server is ended
  // and the navigator is lost.
  bool CallLocked(std::uint32_t op, Out& request, std::chrono::steady_clock::duration bound,
                  std::vector<std::uint8_t>* answer) {
    if (started_open_) {  // an open nobody took the answer of
      started_open_.reset();
      if (!ReceiveLocked(kOpenBound, answer)) return false;
    }
    if (!SettleLocked()) return false;
    return SendLocked(op, request) && ReceiveLocked(bound, answer);
  }

  bool SendLocked(std::uint32_t op, Out& request) {
    if (!lost_.empty()) return false;
    const std::vector<std::uint8_t>& body = request.Bytes();
    std::uint32_t head[2] = {op, static_cast<std::uint32_t>(body.size())};
    if (!WriteAll(fd_, reinterpret_cast<const std::uint8_t*>(head), sizeof(head)) ||
        !WriteAll(fd_, body.data(), body.size())) {
      EndLocked("");
      return false;
    }
    return true;
  }

  bool ReceiveLocked(std::chrono::steady_clock::duration bound, std::vector<std::uint8_t>* answer) {
    if (!lost_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool timed_out = false;
    std::uint32_t size = 0;
    if (!ReadAll(fd_, reinterpret_cast<std::uint8_t*>(&size), sizeof(size), &deadline, &timed_out)) {
      EndLocked(timed_out
                    ? "the navigation server did not answer within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                          " s"
                    : std::string());
      return false;
    }
    if (size == 0 || size > kMaxMessage) {
      EndLocked("the navigation server gave an answer that cannot be read");
      return false;
    }
    answer->resize(size);
    if (!ReadAll(fd_, answer->data(), size, &deadline, &timed_out)) {
      EndLocked(timed_out ? "the navigation server did not finish its answer in time" : "");
      return false;
    }
    return true;
  }

  // Takes the answer of the steps read on ahead, if any, into ahead_ (kept until Next hands them out
  // or a command that moves the play drops them).
  bool SettleLocked() {
    if (!next_in_flight_) return true;
    next_in_flight_ = false;
    std::vector<std::uint8_t> answer;
    bool ok = true;
    return ReceiveLocked(kAnswerBound, &answer) && ParseStepsLocked(answer, &ok, nullptr);
  }

  // Reads an answer to kOpNext into ahead_; false when it cannot be read (the navigator is then lost).
  bool ParseStepsLocked(const std::vector<std::uint8_t>& answer, bool* ok, std::string* why) {
    In in(answer.data(), answer.size());
    std::uint8_t answered_ok = 0;
    std::uint32_t n = 0;
    in.Get(&answered_ok);
    in.GetString(&ahead_why_, 4096);
    in.Get(&n);
    if (n > 64) return BadAnswerLocked(why);
    std::vector<NavStep> steps;
    for (std::uint32_t i = 0; i < n && in.Ok(); ++i) {
      NavStep& s = steps.emplace_back();
      std::uint8_t has_pci = 0;
      in.Get(&s.Event);
      in.Get(&s.State);
      in.Get(&has_pci);
      if (has_pci) in.Get(&s.Pci);
      s.HasPci = has_pci != 0;
      in.GetBytes(&s.Data, 2048);
    }
    if (!in.Ok() || (answered_ok && steps.empty())) return BadAnswerLocked(why);
    for (NavStep& step : steps) ahead_.push_back(std::move(step));
    ahead_ok_ = *ok = answered_ok != 0;
    return true;
  }

  bool Simple(std::uint32_t op, Out* request = nullptr) {
    Out empty;
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint8_t> answer;
    if (!CallLocked(op, request ? *request : empty, kAnswerBound, &answer)) return false;
    return answer[0] != 0;
  }

  // A command that moves the play: steps read ahead belong to the place left behind.
  bool Move(std::uint32_t op, Out& request, NavState* state) {
    std::lock_guard<std::mutex> lock(mu_);
    ++moves_;
    std::vector<std::uint8_t> answer;
    if (!CallLocked(op, request, kAnswerBound, &answer)) return false;
    ahead_.clear();  // read before the move
    In in(answer.data(), answer.size());
    std::uint8_t ok = 0;
    in.Get(&ok);
    in.Get(state);
    if (!in.Ok()) return BadAnswerLocked(nullptr);
    return ok != 0;
  }

  bool ButtonLocked(std::uint32_t op, const pci_t& pci, int button, NavState* state) {
    Out o;
    o.Put(pci).Put<std::int32_t>(button);
    std::vector<std::uint8_t> answer;
    if (!CallLocked(op, o, kAnswerBound, &answer)) return false;
    In in(answer.data(), answer.size());
    std::uint8_t ok = 0;
    in.Get(&ok);
    in.Get(state);
    if (!in.Ok()) return BadAnswerLocked(nullptr);
    if (op == kOpActivateButton && ok) {  // the press moved the play
      ++moves_;
      ahead_.clear();
    }
    return ok != 0;
  }

  bool LostLocked(std::string* why) {
    if (why) *why = lost_;
    return false;
  }
  bool BadAnswerLocked(std::string* why) {
    EndLocked("the navigation server gave an answer that cannot be read");
    return LostLocked(why);
  }

  // Ends the server for good and says why the navigation is lost (its own exit when no reason is
  // given).
  void EndLocked(const std::string& why) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::string exit;
    if (pid_ > 0) {
      // A server that still runs is hung or mistaken: it is ended at once. One that already died
      // says how.
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == 0) {
        kill(pid_, SIGKILL);
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (why.empty()) {
          // It closed its end but was still running: give it the benefit of its status.
          exit = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                     ? "the navigation server stopped answering"
                     : ExitText(status);
        }
      } else if (r == pid_) {
        exit = ExitText(status);
      }
      pid_ = -1;
    }
    if (lost_.empty()) lost_ = !why.empty() ? why : !exit.empty() ? exit : "the navigation server is gone";
  }

  // Watches the server from a thread of its own: the socket's far end closing, or the process
  // ending (its pidfd, where the kernel has them), ends the navigation within moments, whether or
  // not a request is under way.
  void StartWatchLocked() {
    if (fd_ < 0 || pid_ <= 0) return;
    wake_ = eventfd(0, EFD_CLOEXEC);
    const int sock = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (wake_ < 0 || sock < 0) {
      if (wake_ >= 0) close(wake_);
      if (sock >= 0) close(sock);
      if (pidfd >= 0) close(pidfd);
      wake_ = -1;
      return;
    }
    watcher_ = std::thread([this, sock, pidfd] { Watch(sock, pidfd); });
  }

  void Watch(int sock, int pidfd) {
    pollfd p[3] = {{wake_, POLLIN, 0}, {sock, POLLRDHUP, 0}, {pidfd, POLLIN, 0}};
    const nfds_t n = pidfd >= 0 ? 3 : 2;
    bool ended = false;
    for (;;) {
      const int r = poll(p, n, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[0].revents) break;
      if (p[1].revents || (n == 3 && p[2].revents)) {
        ended = true;
        break;
      }
    }
    if (ended && pidfd >= 0 && !p[2].revents) {
      // The connection closed first: the process that closed it is ending; its exit says how.
      pollfd exit{pidfd, POLLIN, 0};
      while (poll(&exit, 1, 500) < 0 && errno == EINTR) {
      }
    }
    close(sock);
    if (pidfd >= 0) close(pidfd);
    if (!ended) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (lost_.empty()) EndLocked("");
    }
    CallOnLost();
  }

  void CallOnLost() {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = std::move(on_lost_);
      on_lost_ = nullptr;
    }
    if (handler) handler();
  }

  void End() {
    if (watcher_.joinable()) {
      const std::uint64_t one = 1;
      while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      watcher_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (lost_.empty()) lost_ = "the navigation server was closed";
  }

  mutable std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::function<void()> on_lost_;  // called once when the server ends by itself
  std::thread watcher_;
  int wake_ = -1;  // eventfd that ends the watcher
  std::string lost_;
  std::optional<std::string> started_open_;  // the folder whose open was sent and not yet answered
  std::atomic<std::uint64_t> moves_{0};
  bool next_in_flight_ = false;  // steps asked for ahead and not yet answered
  std::vector<NavStep> ahead_;   // steps answered and not yet handed out
  bool ahead_ok_ = true;
  std::string ahead_why_;
};

}  // namespace

std::unique_ptr<Navigator> StartNavigationServer(const std::string& Server) {
  return std::make_unique<RemoteNavigator>(Server);
}

std::string FindNavigationServer() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path dir = exe.parent_path();
  for (const fs::path& candidate :
       {dir / "koa-dvdnav-server", dir / ".." / "lib" / "koadisctwin" / "koa-dvdnav-server",
        dir / ".." / "lib" / "koa-dvdnav-server"}) {
    if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
      return candidate.lexically_normal().string();
  }
  return {};
}

int ServeNavigation(int Fd) {
  std::unique_ptr<Navigator> nav = CreateLocalNavigator();
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint32_t head[2];
    if (!ReadAll(Fd, reinterpret_cast<std::uint8_t*>(head), sizeof(head), nullptr, nullptr)) return 0;
    if (head[1] > kMaxMessage) return 1;
    body.resize(head[1]);
    if (!ReadAll(Fd, body.data(), body.size(), nullptr, nullptr)) return 0;
    In in(body.data(), body.size());
    std::vector<std::uint8_t> answer = Answer(*nav, head[0], in);
    const std::uint32_t size = static_cast<std::uint32_t>(answer.size());
    if (!WriteAll(Fd, reinterpret_cast<const std::uint8_t*>(&size), sizeof(size)) ||
        !WriteAll(Fd, answer.data(), answer.size()))
      return 0;
  }
}

}  // namespace koa::dvdplayer
