#include "common/dvd/ifo_links.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/dvd/ifo_check.h"

namespace koa::dvd {
namespace {

// Where a command runs: the chain that holds it and the table of chains it may link to.
struct Place {
  const pgc_t* pgc = nullptr;
  int chains = 0;                   // chains of its table (0: the first-play chain, which has none)
  int audio = 8, subpictures = 32;  // the streams its domain lists (menus: the menu streams)
  const ifo_handle_t* ifo = nullptr;
  int titleSet = 0;
  LinkScope scope;
  bool menu = false;  // a menu or first-play chain: its cells have no angles
};

// Why the angle marks of a chain's cells do not hold: a menu's cells have none; a title's cells of
// an angle block are marked as its first, middle and last cells, and only those carry the mark of
// a seamless angle change. An empty string when they hold.
std::string AngleMarkFault(const pgc_t& pgc, bool menu) {
  if (!pgc.cell_playback) return {};
  bool inBlock = false;
  for (int c = 0; c < pgc.nr_of_cells; ++c) {
    const cell_playback_t& cp = pgc.cell_playback[c];
    const std::string cell = "cell " + std::to_string(c + 1);
    if (menu && (cp.block_mode || cp.block_type || cp.seamless_angle))
      return cell + " is marked as a cell of an angle block, which menus do not have";
    const bool first = cp.block_mode == BLOCK_MODE_FIRST_CELL, last = cp.block_mode == BLOCK_MODE_LAST_CELL;
    const bool holds = cp.block_mode == BLOCK_MODE_NOT_IN_BLOCK
                           ? cp.block_type == 0 && !inBlock
                           : cp.block_type == BLOCK_TYPE_ANGLE_BLOCK && first != inBlock;
    if (!holds)
      return cell + " breaks an angle block (block mode " + std::to_string(cp.block_mode) + ", type " +
             std::to_string(cp.block_type) + ")";
    if (cp.seamless_angle && cp.block_mode == BLOCK_MODE_NOT_IN_BLOCK)
      return cell + " is marked for a seamless angle change outside an angle block";
    inBlock = (inBlock || first) && !last;
  }
  if (inBlock) return "its last angle block has no last cell";
  return {};
}

// The link codes of a link by sub-instruction (LinkNoLink, LinkTopC ... LinkTailPGC, RSM).
bool IsSubLink(int code) {
  return code <= 3 || (code >= 5 && code <= 7) || (code >= 9 && code <= 13) || code == 16;
}

std::string Outside(const char* what, int n) {
  return std::string("leads to ") + what + " " + std::to_string(n) + ", which does not exist";
}

// A link instruction (command types 1 to 3, the op at bits 51..48; `withNone`: op 0 is no link).
std::string LinkFault(const uint8_t* c, const Place& at, bool withNone) {
  const int op = c[1] & 0x0F;
  const pgc_t& pgc = *at.pgc;
  switch (op) {
    case 0:
      return withNone ? std::string() : "is no link instruction";
    case 1:
      return IsSubLink(c[7] & 0x1F) ? std::string() : "is a link no player knows";
    case 4: {
      const int n = ((c[6] & 0x7F) << 8) | c[7];
      if (at.chains > 0 && (n < 1 || n > at.chains)) return Outside("program chain", n);
      return {};
    }
    case 5: {
      const int n = ((c[6] & 3) << 8) | c[7];
      return n < 1 ? Outside("chapter", n) : std::string();
    }
    case 6: {
      const int n = c[7] & 0x7F;
      return n < 1 || n > pgc.nr_of_programs ? Outside("program", n) : std::string();
    }
    case 7: {
      const int n = c[7];
      return n < 1 || n > pgc.nr_of_cells ? Outside("cell", n) : std::string();
    }
    default:
      return "is a link no player knows";
  }
}

// The titles of a title set and their chapters, as its part-of-title table lists them.
int SetTitles(const Place& at) {
  const vts_ptt_srpt_t* ptt = at.ifo->vts_ptt_srpt;
  return at.titleSet && ptt ? ptt->nr_of_srpts : 0;
}

std::string JumpFault(const uint8_t* c, const Place& at) {
  const int op = c[1] & 0x0F, sub = (c[5] >> 6) & 3, menu = c[5] & 0x0F;
  const int titles = at.titleSet ? at.scope.titles : (at.ifo->tt_srpt ? at.ifo->tt_srpt->nr_of_srpts : 0);
  switch (op) {
    case 1:
      return {};
    case 2: {
      const int n = c[5] & 0x7F;
      return n < 1 || (titles > 0 && n > titles) ? Outside("title", n) : std::string();
    }
    case 3:
    case 5: {
      const int n = c[5] & 0x7F, inSet = SetTitles(at);
      if (n < 1 || (at.titleSet && n > inSet)) return Outside("title of its set", n);
      const int part = ((c[2] & 3) << 8) | c[3];
      if (op == 5 && at.titleSet) {
        const ttu_t& t = at.ifo->vts_ptt_srpt->title[n - 1];
        if (part < 1 || part > t.nr_of_ptts) return Outside("chapter", part);
      }
      return {};
    }
    case 6:
    case 8:
      if (sub == 1 && menu != 2) return Outside("title menu", menu);
      if (sub == 2) {
        if (menu < 2 || menu > 7) return Outside("menu", menu);
        const int set = c[4];
        if (op == 6 && (set < 1 || (at.scope.titleSets > 0 && set > at.scope.titleSets)))
          return Outside("title set", set);
      }
      if (sub == 3) {
        const int n = ((c[2] & 0x7F) << 8) | c[3];
        const pgci_ut_t* ut = at.ifo->pgci_ut;
        const int chains =
            !at.titleSet && ut && ut->nr_of_lus > 0 && ut->lu[0].pgcit ? ut->lu[0].pgcit->nr_of_pgci_srp : 0;
        if (n < 1 || (chains > 0 && n > chains)) return Outside("menu program chain", n);
      }
      return {};
    default:
      return "is a jump no player knows";
  }
}

// Why one command cannot be run as it stands (`lines`: the commands of its list, for a goto).
std::string CommandFault(const uint8_t* c, const Place& at, int lines) {
  const int type = c[0] >> 5, setOp = c[0] & 0x0F;
  switch (type) {
    case 0: {
      const int op = c[1] & 0x0F;
      if (op > 3) return "is an instruction no player knows";
      if ((op == 1 || op == 3) && lines > 0 && (c[7] < 1 || c[7] > lines))
        return "goes to line " + std::to_string(c[7]) + " of " + std::to_string(lines);
      return {};
    }
    case 1:
      return (c[0] & 0x10) ? JumpFault(c, at) : LinkFault(c, at, false);
    case 2:
      if (setOp != 1 && setOp != 2 && setOp != 3 && setOp != 6)
        return "sets a system register no player knows";
      return LinkFault(c, at, true);
    case 3:
      if (setOp > 11) return "is an operation no player knows";
      return LinkFault(c, at, true);
    case 4:
    case 5:
    case 6:
      if (setOp > 11) return "is an operation no player knows";
      return IsSubLink(c[7] & 0x1F) ? std::string() : "is a link no player knows";
    default:
      return "is a command of no kind a player knows";
  }
}

std::string ChainFault(const pgc_t& pgc, const Place& at) {
  if (std::string why = AngleMarkFault(pgc, at.menu); !why.empty()) return why;
  for (int a = at.audio; a < 8; ++a)
    if (pgc.audio_control[a] & 0x8000)
      return "it plays audio stream " + std::to_string(a + 1) + " of " + std::to_string(at.audio);
  for (int sp = at.subpictures; sp < 32; ++sp)
    if (pgc.subp_control[sp] & 0x80000000u)
      return "it shows subpicture stream " + std::to_string(sp + 1) + " of " + std::to_string(at.subpictures);
  for (const uint16_t link : {pgc.next_pgc_nr, pgc.prev_pgc_nr, pgc.goup_pgc_nr})
    if (link > 0 && (at.chains == 0 || link > at.chains))
      return "its linked chain " + std::to_string(link) + " does not exist";
  const pgc_command_tbl_t* t = pgc.command_tbl;
  const int commands = t ? t->nr_of_pre + t->nr_of_post + t->nr_of_cell : 0;
  if (pgc.nr_of_cells == 0 && commands == 0) return "it neither plays a cell nor runs a command";
  if (!t) return {};
  if (uint32_t{t->last_byte} + 1 != 8 + 8u * static_cast<uint32_t>(commands))
    return "its command table ends at byte " + std::to_string(t->last_byte) + ", its " +
           std::to_string(commands) + " commands at byte " + std::to_string(7 + 8 * commands);
  struct List {
    const char* name;
    const vm_cmd_t* cmds;
    int n;
  } lists[] = {{"pre-command", t->pre_cmds, t->nr_of_pre},
               {"post-command", t->post_cmds, t->nr_of_post},
               {"cell command", t->cell_cmds, t->nr_of_cell}};
  for (const List& l : lists)
    for (int i = 0; l.cmds && i < l.n; ++i)
      if (std::string why = CommandFault(l.cmds[i].bytes, at, l.cmds == t->cell_cmds ? 0 : l.n); !why.empty())
        return std::string(l.name) + " " + std::to_string(i + 1) + " " + why;
  return {};
}

std::string TableFault(const pgcit_t* pgcit, Place at, const std::string& where) {
  if (!pgcit) return {};
  at.chains = pgcit->nr_of_pgci_srp;
  for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i) {
    const pgc_t* pgc = pgcit->pgci_srp[i].pgc;
    if (!pgc) continue;
    at.pgc = pgc;
    if (std::string why = ChainFault(*pgc, at); !why.empty())
      return where + ", program chain " + std::to_string(i + 1) + ": " + why;
  }
  return {};
}

std::string MenusFault(const pgci_ut_t* ut, const Place& at, const std::string& where) {
  if (!ut) return {};
  for (int u = 0; u < ut->nr_of_lus; ++u)
    if (std::string why =
            TableFault(ut->lu[u].pgcit, at, where + " menus, language unit " + std::to_string(u + 1));
        !why.empty())
      return why;
  return {};
}

}  // namespace

// The format version the file gives in its header (major in the high nibble): 1.x on every DVD-Video
// disc. It is byte 0x21 of the header of either kind of file, where libdvdread's header structures
// hold it too (nothing before it needs padding).
static uint8_t FormatVersion(const ifo_handle_t& ifo, int titleSet) {
  constexpr size_t kVersionByte = 0x21;
  const void* header =
      titleSet ? static_cast<const void*>(ifo.vtsi_mat) : static_cast<const void*>(ifo.vmgi_mat);
  if (!header) return 0x10;
  uint8_t version = 0;
  std::memcpy(&version, static_cast<const uint8_t*>(header) + kVersionByte, 1);
  return version;
}

std::string NavigationFault(const ifo_handle_t& ifo, int titleSet, const LinkScope& scope) {
  const uint8_t version = FormatVersion(ifo, titleSet);
  if ((version >> 4) != 1)
    return "its format version " + std::to_string(version >> 4) + "." + std::to_string(version & 15) +
           " is no DVD-Video version";
  Place at;
  at.ifo = &ifo;
  at.titleSet = titleSet;
  at.scope = scope;
  if (!titleSet && ifo.vmgi_mat) at.scope.titleSets = ifo.vmgi_mat->vmg_nr_of_title_sets;
  // The menus (and the first-play chain) play the streams the file lists for its menus.
  if (!titleSet && ifo.vmgi_mat) {
    at.audio = std::min<int>(ifo.vmgi_mat->nr_of_vmgm_audio_streams, 8);
    at.subpictures = std::min<int>(ifo.vmgi_mat->nr_of_vmgm_subp_streams, 32);
  } else if (titleSet && ifo.vtsi_mat) {
    at.audio = std::min<int>(ifo.vtsi_mat->nr_of_vtsm_audio_streams, 8);
    at.subpictures = std::min<int>(ifo.vtsi_mat->nr_of_vtsm_subp_streams, 32);
  }
  const std::string name = titleSet ? "VTS_" + std::to_string(titleSet) : std::string("VIDEO_TS");
  at.menu = true;
  if (!titleSet && ifo.first_play_pgc) {
    at.pgc = ifo.first_play_pgc;
    if (std::string why = ChainFault(*ifo.first_play_pgc, at); !why.empty())
      return "first-play program chain: " + why;
  }
  if (std::string why = MenusFault(ifo.pgci_ut, at, name); !why.empty()) return why;
  // The title chains' streams are judged against the title set's own lists elsewhere.
  at.audio = 8;
  at.subpictures = 32;
  at.menu = false;
  return titleSet ? TableFault(ifo.vts_pgcit, at, name + " titles") : std::string();
}

namespace {

// The angles the first program chain of title `ttn` of a title set plays: the cells of its first
// angle block, 1 without one. 0 when the file does not say.
int ChainAngles(std::vector<uint8_t> set, int ttn) {
  try {
    IfoBytes b(set);
    const uint64_t ptt = b.Table(0xC8), pgcit = b.Table(0xCC);
    if (!ptt || !pgcit || ttn < 1 || ttn > b.U16(ptt)) return 0;
    const uint64_t parts = ptt + b.U32(ptt + 8 + 4 * uint64_t(ttn - 1));
    const int pgcn = b.U16(parts);
    if (pgcn < 1 || pgcn > b.U16(pgcit)) return 0;
    const uint64_t pgc = pgcit + b.U32(pgcit + 8 + 8 * uint64_t(pgcn - 1) + 4);
    const int cells = b.U8(pgc + 3);
    const uint64_t playback = pgc + b.U16(pgc + 0xE8);
    int inBlock = 0;
    for (int c = 0; c < cells; ++c) {
      const uint8_t category = b.U8(playback + 24 * uint64_t(c));
      const int mode = category >> 6, type = (category >> 4) & 3;
      if (type != BLOCK_TYPE_ANGLE_BLOCK || mode == BLOCK_MODE_NOT_IN_BLOCK) continue;
      ++inBlock;
      if (mode == BLOCK_MODE_LAST_CELL) return inBlock;
    }
    return 1;
  } catch (const DiscError&) {
    return 0;
  }
}

}  // namespace

std::string CategoryFault(const std::vector<uint8_t>& vmg, const std::vector<uint8_t>& set, int titleSet) {
  std::vector<uint8_t> a = vmg, b = set;
  try {
    const IfoBytes bytes(a), own(b);
    const uint64_t atrt = bytes.Table(0xD0);
    if (!atrt || titleSet < 1 || titleSet > bytes.U16(atrt)) return {};
    const uint64_t entry = atrt + bytes.U32(atrt + 8 + 4 * uint64_t(titleSet - 1));
    const uint32_t listed = bytes.U32(entry + 4), is = own.U32(0x22);
    if (listed != is) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "title set %d's category is %08X in the title table's attributes, %08X in its file",
                    titleSet, listed, is);
      return text;
    }
  } catch (const DiscError&) {
  }
  return {};
}

std::string AngleFault(const std::vector<uint8_t>& vmg, const std::vector<std::vector<uint8_t>>& sets) {
  std::vector<uint8_t> copy = vmg;
  try {
    const IfoBytes b(copy);
    const uint64_t tt = b.Table(0xC4);
    for (uint64_t i = 0, n = tt ? b.U16(tt) : 0; i < n; ++i) {
      const uint64_t e = tt + 8 + 12 * i;
      const size_t v = b.U8(e + 6);
      const int angles = b.U8(e + 1);
      if (v < 1 || v >= sets.size() || sets[v].empty()) continue;
      const int played = ChainAngles(sets[v], b.U8(e + 7));
      if (played > 0 && angles != played)
        return "title " + std::to_string(i + 1) + " has " + std::to_string(angles) + " angles, its cells " +
               std::to_string(played);
    }
  } catch (const DiscError&) {
  }
  return {};
}

}  // namespace koa::dvd
