// koa_dvdnav_walk DVD: plays a DVD with libdvdnav as a viewer would, from its first-play
// commands, and presses every button of every menu it reaches, one path of presses after another
// (breadth first: each menu's buttons are tried on the first path that reaches it). A title that
// starts is played to its end. Prints one line per path ("run 1.2: titles 1 3, menu of 2 buttons"
// or "..., stop") and a last line "titles N..." with every title that played. Exits 1 when
// libdvdnav reports an error; when libdvdnav aborts the program dies with that signal.
#include <dvdnav/dvdnav.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxDepth = 8;
constexpr int kMaxRuns = 200;
constexpr int kMaxBlocks = 200000;  // per run: a path that loops ends here

struct Run {
  std::vector<int> titles;  // in the order they started
  int buttons = 0;          // > 0: stopped at a menu (not pressed) with that many buttons
  std::string menu;         // that menu: its domain, place and button commands
  std::string end;          // "stop", "menu", "blocks", or libdvdnav's error
  bool failed = false;
};

Run Walk(const char* dvd, const std::vector<int>& path) {
  static const dvdnav_logger_cb quiet = {[](void*, dvdnav_logger_level_t, const char*, va_list) {}};
  Run run;
  dvdnav_t* raw = nullptr;
  if (dvdnav_open2(&raw, nullptr, &quiet, dvd) != DVDNAV_STATUS_OK) {
    run.failed = true;
    run.end = "does not open";
    return run;
  }
  std::unique_ptr<dvdnav_t, dvdnav_status_t (*)(dvdnav_t*)> nav(raw, &dvdnav_close);
  dvdnav_set_readahead_flag(nav.get(), 0);
  std::vector<uint8_t> block(DVD_VIDEO_LB_LEN);
  size_t menus = 0;   // menus met so far
  bool fresh = true;  // a cell started since the last menu was handled
  int lastTitle = 0;  // the title playing, 0 outside titles
  for (int i = 0; i < kMaxBlocks; ++i) {
    int32_t event = 0, len = 0;
    if (dvdnav_get_next_block(nav.get(), block.data(), &event, &len) != DVDNAV_STATUS_OK) {
      run.failed = true;
      run.end = dvdnav_err_to_string(nav.get());
      return run;
    }
    switch (event) {
      case DVDNAV_STOP:
        run.end = "stop";
        return run;
      case DVDNAV_STILL_FRAME:
        dvdnav_still_skip(nav.get());
        break;
      case DVDNAV_WAIT:
        dvdnav_wait_skip(nav.get());
        break;
      case DVDNAV_CELL_CHANGE:
        fresh = true;
        break;
      case DVDNAV_NAV_PACKET: {
        if (dvdnav_is_domain_vts(nav.get())) {
          int32_t title = 0, part = 0;
          dvdnav_current_title_info(nav.get(), &title, &part);
          if (title != lastTitle && title > 0) run.titles.push_back(title);
          lastTitle = title;
          break;
        }
        lastTitle = 0;
        pci_t* pci = dvdnav_get_current_nav_pci(nav.get());
        if (!fresh || !pci || pci->hli.hl_gi.hli_ss == 0 || pci->hli.hl_gi.btn_ns == 0) break;
        fresh = false;
        if (menus == path.size()) {
          run.buttons = pci->hli.hl_gi.btn_ns;
          run.menu = std::to_string(dvdnav_is_domain_vmgm(nav.get())) + ":" +
                     std::to_string(pci->pci_gi.nv_pck_lbn) + ":";
          for (int b = 0; b < run.buttons && b < 36; ++b)
            for (uint8_t c : pci->hli.btnit[b].cmd.bytes) run.menu += std::to_string(c) + ",";
          run.end = "menu";
          return run;
        }
        if (dvdnav_button_select_and_activate(nav.get(), pci, path[menus++]) != DVDNAV_STATUS_OK) {
          run.failed = true;
          run.end = std::string("button: ") + dvdnav_err_to_string(nav.get());
          return run;
        }
        break;
      }
      default:
        break;
    }
  }
  run.end = "blocks";
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: koa_dvdnav_walk DVD\n");
    return 2;
  }
  std::deque<std::vector<int>> paths{{}};
  std::set<int> played;
  std::set<std::string> menus;  // reached, their buttons queued
  int runs = 0;
  while (!paths.empty() && runs < kMaxRuns) {
    const std::vector<int> path = paths.front();
    paths.pop_front();
    const Run run = Walk(argv[1], path);
    ++runs;
    std::string line = "run ";
    for (size_t k = 0; k < path.size(); ++k) line += (k ? "." : "") + std::to_string(path[k]);
    line += ": titles";
    for (int t : run.titles) line += " " + std::to_string(t);
    played.insert(run.titles.begin(), run.titles.end());
    if (run.buttons)
      line += ", menu of " + std::to_string(run.buttons) + " buttons";
    else
      line += ", " + run.end;
    std::printf("%s\n", line.c_str());
    if (run.failed) return 1;
    if (run.buttons && path.size() < kMaxDepth && menus.insert(run.menu).second)
      for (int b = 1; b <= run.buttons; ++b) {
        paths.push_back(path);
        paths.back().push_back(b);
      }
  }
  std::string line = "titles";
  for (int t : played) line += " " + std::to_string(t);
  std::printf("%s\n", line.c_str());
  return 0;
}
