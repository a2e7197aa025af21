// The navigation over libdvdnav in this process: what the navigation server runs, and what the fuzz
// target drives directly.
#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/dvd/ifo_check.h"
#include "common/dvd/sound_info.h"
#include "outside/dvdplayer/audio_decoder.h"
#include "outside/dvdplayer/dvd_player.h"
#include "outside/dvdplayer/navigator.h"

namespace koa::dvdplayer {
namespace {

// Log callbacks that drop every libdvdnav and libdvdread message, so a damaged disc's complaints
// print nothing.
void QuietLog(void*, dvdnav_logger_level_t, const char*, va_list) {}
void QuietReadLog(void*, dvd_logger_level_t, const char*, va_list) {}

// Only the low four bits of the entry id pick the menu kind; any kind not listed gives no bit.
int MenuBit(std::uint8_t entry_id) {
  switch (entry_id & 0x0F) {
    case 3:
      return 0x80;  // root
    case 4:
      return 0x40;  // subpicture
    case 5:
      return 0x20;  // audio
    case 6:
      return 0x10;  // angle
    case 7:
      return 0x08;  // chapter (part of title)
    default:
      return 0;
  }
}

// ORs together the menu bits of every program chain, in every language unit, whose entry id has
// its high bit set; a missing table or pointer gives 0 rather than a fault.
int MenuBitsOf(const pgci_ut_t* ut) {
  int bits = 0;
  if (!ut || !ut->lu) return 0;
  for (int l = 0; l < ut->nr_of_lus; ++l) {
    const pgcit_t* it = ut->lu[l].pgcit;
    if (!it || !it->pgci_srp) continue;
    for (int i = 0; i < it->nr_of_pgci_srp; ++i)
      if (it->pgci_srp[i].entry_id & 0x80) bits |= MenuBit(it->pgci_srp[i].entry_id);
  }
  return bits;
}

// True when some entry id, masked with 0x8F, equals 0x82; ReadDiscTables takes that as a title
// menu and reports it as the root bit.
bool HasTitleMenu(const pgci_ut_t* ut) {
  if (!ut || !ut->lu) return false;
  for (int l = 0; l < ut->nr_of_lus; ++l) {
    const pgcit_t* it = ut->lu[l].pgcit;
    if (!it || !it->pgci_srp) continue;
    for (int i = 0; i < it->nr_of_pgci_srp; ++i)
      if ((it->pgci_srp[i].entry_id & 0x8F) == 0x82) return true;
  }
  return false;
}

// Any format number not listed maps to kNone.
AudioCoding CodingOfFormat(int format) {
  switch (format) {
    case 0:
      return AudioCoding::kAc3;
    case 2:
    case 3:
      return AudioCoding::kMpeg;
    case 4:
      return AudioCoding::kLpcm;
    case 6:
      return AudioCoding::kDts;
    default:
      return AudioCoding::kNone;
  }
}

// A title's audio streams: the attributes of its title set and the audio control of the title's
// first program chain.
std::vector<NavAudioStream> AudioStreamsOf(const ifo_handle_t* h, const title_info_t& ti) {
  std::vector<NavAudioStream> streams;
  // At most 8 streams are read, whatever count the title set claims; a set without its table gives
  // no streams.
  const int count = h->vtsi_mat ? std::min<int>(8, h->vtsi_mat->nr_of_vts_audio_streams) : 0;
  const pgc_t* pgc = nullptr;
  // The first program chain is reached only after checking the title number and the chain number
  // against their tables, so a bad index leaves pgc null instead of reading past them.
  if (h->vts_ptt_srpt && ti.vts_ttn >= 1 && ti.vts_ttn <= h->vts_ptt_srpt->nr_of_srpts && h->vts_pgcit) {
    const ttu_t& ttu = h->vts_ptt_srpt->title[ti.vts_ttn - 1];
    if (ttu.nr_of_ptts > 0 && ttu.ptt) {
      const int pgcn = ttu.ptt[0].pgcn;
      if (pgcn >= 1 && pgcn <= h->vts_pgcit->nr_of_pgci_srp) pgc = h->vts_pgcit->pgci_srp[pgcn - 1].pgc;
    }
  }
  for (int i = 0; i < count; ++i) {
    NavAudioStream info;
    info.Coding = static_cast<int>(CodingOfFormat(h->vtsi_mat->vts_audio_attr[i].audio_format));
    // Without a program chain every stream reads as unusable. With control 0x8200, the 0x8000 bit
    // marks it usable and bits 8 to 10 give physical stream 2; an unusable stream keeps its own
    // index as its physical number.
    const std::uint16_t control = pgc ? pgc->audio_control[i] : 0;
    info.Usable = (control & 0x8000) != 0;
    info.Physical = info.Usable ? (control >> 8) & 0x07 : i;
    streams.push_back(info);
  }
  return streams;
}

// The structure checks a disc passes before the navigator gets it: libdvdnav trusts the IFOs' tables
// and leaves the process on one that points outside them. Empty when the disc passes, else why not.
std::string CheckBeforePlay(const std::string& folder) {
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, folder.c_str());
  if (!dvd) return "no DVD-Video structure";
  std::string why;
  try {
    // A DiscError's message becomes the refusal; a disc that passes leaves why empty.
    koa::dvd::CheckDiscForPlayback(dvd);
  } catch (const koa::dvd::DiscError& e) {
    why = e.what();
  }
  DVDClose(dvd);
  return why;
}

// The menus and each title's audio streams, read in one pass over the IFOs (each opened once).
void ReadDiscTables(const std::string& folder, NavDiscInfo* info) {
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, folder.c_str());
  if (!dvd) return;
  if (ifo_handle_t* vmg = koa::dvd::OpenIfo(dvd, 0)) {
    // A title set that fails to open is cached as null too, so it is not tried again for later
    // titles; every cached handle is closed before the reader.
    std::map<int, ifo_handle_t*> sets;  // title sets by number, each opened on first need
    auto set = [&](int n) -> ifo_handle_t* {
      if (n < 1) return nullptr;
      auto it = sets.find(n);
      if (it == sets.end()) it = sets.emplace(n, koa::dvd::OpenIfo(dvd, n)).first;
      return it->second;
    };
    // The menus of the first title set, as the control reports them right after an open.
    if (vmg->vmgi_mat && vmg->vmgi_mat->vmg_nr_of_title_sets >= 1)
      if (const ifo_handle_t* first = set(1)) info->MenuFlags = MenuBitsOf(first->pgci_ut);
    // The title menu of a disc without a root menu is what users know as its main menu.
    if (HasTitleMenu(vmg->pgci_ut)) info->MenuFlags |= 0x80;
    if (vmg->tt_srpt && vmg->tt_srpt->title) {
      for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t) {
        const title_info_t& ti = vmg->tt_srpt->title[t];
        const ifo_handle_t* h = set(ti.title_set_nr);
        // A title whose set cannot be read still gets an empty entry, so AudioStreams stays
        // indexed in title-table order.
        info->AudioStreams.push_back(h ? AudioStreamsOf(h, ti) : std::vector<NavAudioStream>{});
      }
    }
    for (auto& [n, h] : sets)
      if (h) ifoClose(h);
    ifoClose(vmg);
  }
  DVDClose(dvd);
}

class LocalNavigator final : public Navigator {
 public:
  ~LocalNavigator() override {
    if (nav_) dvdnav_close(nav_);
  }

  bool Open(const std::string& Folder, NavDiscInfo* Info, std::string* Why) override {
    // Opening again first drops the previous disc, and on every failure path Info is left cleared.
    if (nav_) dvdnav_close(nav_);
    nav_ = nullptr;
    *Info = {};
    // A title set's IFO that differs from its backup is read as the sound one of the two, as the
    // copy reads it.
    sound_.reset();
    try {
      sound_ = std::make_unique<koa::dvd::SoundFolder>(Folder);
    } catch (const koa::dvd::DiscError& e) {
      *Why = e.what();
      return false;
    }
    const std::string& folder = sound_->Path();
    if (std::string why = CheckBeforePlay(folder); !why.empty()) {
      *Why = why;
      return false;
    }
    dvdnav_logger_cb log{QuietLog};
    // The navigation opens the sound folder's path, the same one CheckBeforePlay checked, not the
    // folder given.
    if (dvdnav_open2(&nav_, nullptr, &log, folder.c_str()) != DVDNAV_STATUS_OK || !nav_) {
      nav_ = nullptr;
      *Why = "the navigation cannot open it";
      return false;
    }
    dvdnav_set_readahead_flag(nav_, 1);
    dvdnav_set_PGC_positioning_flag(nav_, 1);
    dvdnav_menu_language_select(nav_, const_cast<char*>("en"));
    dvdnav_audio_language_select(nav_, const_cast<char*>("en"));
    int32_t titles = 0;
    if (dvdnav_get_number_of_titles(nav_, &titles) != DVDNAV_STATUS_OK) {
      *Why = "the navigation finds no title table";
      return false;
    }
    Info->TitleCount = titles;
    ReadDiscTables(folder, Info);
    // Forces the first Snapshot on this disc to read the title's duration again instead of reusing
    // the last disc's.
    duration_title_ = -1;
    return true;
  }

  bool Next(std::vector<NavStep>* Steps, std::string* Why, std::uint64_t* AtMoves) override {
    // AtMoves is taken before any block is read, so a move made from another thread meanwhile
    // marks these steps as stale.
    if (AtMoves) *AtMoves = moves_;
    if (!nav_) return Fail(Why, "no disc is open");
    // Steps come several at a time, up to one the player must answer first.
    constexpr int kMaxBlocks = 16;
    // Stops after 16 steps or at the first step the player must answer; Steps is appended to,
    // never cleared.
    for (int n = 0; n < kMaxBlocks; ++n) {
      NavStep& step = Steps->emplace_back();
      step.Data.resize(DVD_VIDEO_LB_LEN);
      std::uint8_t* block = step.Data.data();
      int32_t event = 0, len = 0;
      // A read error becomes a kNavError step carrying libdvdnav's message, and Next still returns
      // true.
      if (dvdnav_get_next_block(nav_, block, &event, &len) != DVDNAV_STATUS_OK) {
        const char* message = dvdnav_err_to_string(nav_);
        step.Event = kNavError;
        step.Data.assign(message, message + std::strlen(message));
        break;
      }
      step.Event = event;
      // The reported length is clamped to 0..one block, so a bad length never grows the buffer
      // past the block read into it.
      step.Data.resize(static_cast<std::size_t>(std::clamp<int32_t>(len, 0, DVD_VIDEO_LB_LEN)));
      Snapshot(&step.State);
      if (event == DVDNAV_NAV_PACKET) {
        // The PCI is copied at once because libdvdnav's current PCI changes as it reads on.
        if (const pci_t* pci = dvdnav_get_current_nav_pci(nav_)) {
          step.Pci = *pci;
          step.HasPci = true;
        }
      }
      if (!ReadsOnAfter(event)) break;
    }
    return true;
  }

  bool StillSkip() override { return nav_ && dvdnav_still_skip(nav_) == DVDNAV_STATUS_OK; }
  bool WaitSkip() override { return nav_ && dvdnav_wait_skip(nav_) == DVDNAV_STATUS_OK; }

  std::uint64_t Moves() const override { return moves_; }

  bool TimeSearch(std::uint64_t Time90k, NavState* State) override {
    if (!nav_) return false;
    // The move is counted before the search, even when it then fails, so steps handed out earlier
    // are always marked as left behind.
    ++moves_;
    const bool ok = dvdnav_time_search(nav_, Time90k) == DVDNAV_STATUS_OK;
    Snapshot(State);
    return ok;
  }

  bool PartPlay(int Title, int Part, NavState* State) override {
    if (!nav_) return false;
    ++moves_;
    const bool ok = dvdnav_part_play(nav_, Title, Part) == DVDNAV_STATUS_OK;
    Snapshot(State);
    return ok;
  }

  bool MenuCall(int Menu, NavState* State) override {
    if (!nav_) return false;
    ++moves_;
    dvdnav_status_t st = dvdnav_menu_call(nav_, static_cast<DVDMenuID_t>(Menu));
    // A disc whose only menu is the title menu shows that one as its root menu.
    if (st != DVDNAV_STATUS_OK && Menu == DVD_MENU_Root) st = dvdnav_menu_call(nav_, DVD_MENU_Title);
    Snapshot(State);
    return st == DVDNAV_STATUS_OK;
  }

  bool SelectButton(const pci_t& Pci, int Button, NavState* State) override {
    if (!nav_) return false;
    pci_t pci = Pci;  // libdvdnav takes it as writable
    // Only buttons the PCI's own table holds reach libdvdnav; a selection does not count as a
    // move.
    const bool ok = HasButton(pci, Button) && dvdnav_button_select(nav_, &pci, Button) == DVDNAV_STATUS_OK;
    Snapshot(State);
    return ok;
  }

  bool ActivateButton(const pci_t& Pci, int Button, NavState* State) override {
    if (!nav_) return false;
    pci_t pci = Pci;
    bool ok = false;
    if (HasButton(pci, Button)) {
      // A press counts as a move only when the button exists, whether or not libdvdnav then takes
      // it.
      ++moves_;
      ok = dvdnav_button_select_and_activate(nav_, &pci, Button) == DVDNAV_STATUS_OK;
    }
    Snapshot(State);
    return ok;
  }

  bool State(NavState* State) override {
    if (!nav_) return false;
    Snapshot(State);
    return true;
  }

  std::uint16_t AudioStreamLanguage(int Stream) override {
    // Streams outside 0..7 give the unknown value without asking libdvdnav.
    if (!nav_ || Stream < 0 || Stream > 7) return 0xFFFF;
    return dvdnav_audio_stream_to_lang(nav_, static_cast<std::uint8_t>(Stream));
  }

  bool SelectAudioLanguage(const std::string& Code) override {
    if (!nav_ || Code.size() != 2) return false;
    // libdvdnav needs a terminated string, so the two-letter code is copied with a trailing zero.
    char code[3] = {Code[0], Code[1], 0};
    return dvdnav_audio_language_select(nav_, code) == DVDNAV_STATUS_OK;
  }

  bool Lost(std::string*) const override { return false; }

 private:
  static bool Fail(std::string* why, const char* text) {
    if (why) *why = text ? text : "navigation error";
    return false;
  }

  // A button of the PCI's table (libdvdnav takes the count as the PCI gives it, which may name
  // more buttons than the table holds).
  static bool HasButton(const pci_t& pci, int button) {
    // The low two bits of the highlight status must be nonzero, and the button must lie in
    // 1..min(btn_ns, 36): with btn_ns 40, button 37 is refused.
    return (pci.hli.hl_gi.hli_ss & 3) != 0 && button >= 1 &&
           button <= std::min<int>(pci.hli.hl_gi.btn_ns, 36);
  }

  // The state starts from defaults, so in a menu Title, Part and DurationMs stay 0.
  void Snapshot(NavState* s) {
    *s = NavState{};
    int32_t t = 0, part = 0;
    if (dvdnav_current_title_info(nav_, &t, &part) == DVDNAV_STATUS_OK && t > 0) {
      s->Title = t;
      s->Part = part;
      // The duration is read once per title and cached: 5,400,000 ticks give 60,000 ms, and later
      // snapshots in the same title reuse it.
      if (t != duration_title_) {
        uint64_t* times = nullptr;
        uint64_t duration = 0;
        dvdnav_describe_title_chapters(nav_, t, &times, &duration);
        std::free(times);
        duration_title_ = t;
        duration_ms_ = static_cast<double>(duration) / 90.0;
      }
      s->DurationMs = duration_ms_;
    }
    s->Aspect = dvdnav_get_video_aspect(nav_);
    s->AudioStream = dvdnav_get_active_audio_stream(nav_);
    int32_t button = 0;
    dvdnav_get_current_highlight(nav_, &button);
    s->Button = button;
    s->Time = dvdnav_get_current_time(nav_);
  }

  std::unique_ptr<koa::dvd::SoundFolder> sound_;  // what nav_ reads, removed after it
  dvdnav_t* nav_ = nullptr;
  // Atomic so that Moves can be read while another thread is inside Next.
  std::atomic<std::uint64_t> moves_{0};
  int duration_title_ = -1;
  double duration_ms_ = 0;
};

}  // namespace

std::unique_ptr<Navigator> CreateLocalNavigator() {
  return std::make_unique<LocalNavigator>();
}

bool ButtonAreaOf(const pci_t& Pci, int Button, bool Pressed, ButtonArea* Area) {
  // Unlike HasButton, the highlight status is not checked here, only the button's place in the
  // table.
  const int count = std::min<int>(Pci.hli.hl_gi.btn_ns, 36);
  if (Button <= 0 || Button > count) return false;
  const btni_t& b = Pci.hli.btnit[Button - 1];
  Area->Sx = static_cast<int>(b.x_start);
  Area->Sy = static_cast<int>(b.y_start);
  Area->Ex = static_cast<int>(b.x_end);
  Area->Ey = static_cast<int>(b.y_end);
  // Colour numbers 1..3 index the colour table, taking its pressed column when Pressed and its
  // selected column otherwise; any other number gives palette 0.
  Area->Palette =
      b.btn_coln >= 1 && b.btn_coln <= 3 ? Pci.hli.btn_colit.btn_coli[b.btn_coln - 1][Pressed ? 1 : 0] : 0;
  return true;
}

int ButtonAt(const pci_t& Pci, int X, int Y) {
  // A PCI with no highlight in use has no button under any point.
  if ((Pci.hli.hl_gi.hli_ss & 3) == 0) return 0;
  const int count = std::min<int>(Pci.hli.hl_gi.btn_ns, 36);
  int best = 0;
  long long best_distance = 0;
  for (int button = 1; button <= count; ++button) {
    const btni_t& b = Pci.hli.btnit[button - 1];
    const int sx = static_cast<int>(b.x_start), ex = static_cast<int>(b.x_end);
    const int sy = static_cast<int>(b.y_start), ey = static_cast<int>(b.y_end);
    if (X < sx || X > ex || Y < sy || Y > ey) continue;
    // The centre uses integer halves; squared distances are kept in long long so wide areas cannot
    // overflow.
    const long long dx = (sx + ex) / 2 - X, dy = (sy + ey) / 2 - Y;
    const long long distance = dx * dx + dy * dy;
    // On equal distances the lower-numbered button is kept: for a point at (100, 100) inside two
    // areas both centred there, button 1 wins over button 2.
    if (best == 0 || distance < best_distance) {
      best = button;
      best_distance = distance;
    }
  }
  return best;
}

// The sound folder stays alive while the tables are read from its path; a folder it refuses gives
// flags 0.
int ReadMenuFlags(const std::string& VideoTsFolder) {
  NavDiscInfo info;
  try {
    const koa::dvd::SoundFolder sound(VideoTsFolder);
    ReadDiscTables(sound.Path(), &info);
  } catch (const koa::dvd::DiscError&) {
  }
  return info.MenuFlags;
}

}  // namespace koa::dvdplayer
