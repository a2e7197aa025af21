// koa-dvdcheck DVD
//
// Checks the structure of a DVD-Video folder or image: every IFO opens; every VOBU address map
// entry and every cell start is a NAV pack whose own address is its sector; the VOBU chain (each
// unit's end address) is whole; every cell lies inside its VOB set; time maps point at VOBU starts.
// Prints "ok" or the first fault, and exits 0 or 1.
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine/dvd/pack.h"
#include "engine/dvd/vobu.h"

namespace eng = koa::engine;

namespace {

void Quiet(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&Quiet};

struct Fault {
  std::string what;
};

std::string Where(int vts, bool menu) {
  return (vts == 0 ? std::string("VIDEO_TS") : "VTS_" + std::to_string(vts)) + (menu ? " menus" : " titles");
}

void CheckDomain(dvd_reader_t* dvd, int vts, bool menu, ifo_handle_t* ifo) {
  const dvd_read_domain_t domain = menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS;
  const vobu_admap_t* admap = menu ? ifo->menu_vobu_admap : ifo->vts_vobu_admap;
  const c_adt_t* cadt = menu ? ifo->menu_c_adt : ifo->vts_c_adt;
  dvd_stat_t st;
  const bool hasVobs = DVDFileStat(dvd, vts, domain, &st) == 0 && st.size > 0;
  if (!hasVobs) {
    if (cadt && cadt->nr_of_vobs) throw Fault{Where(vts, menu) + ": cells without VOBs"};
    return;
  }
  const uint32_t sectors = static_cast<uint32_t>(st.size / eng::kSectorSize);
  if (!admap) throw Fault{Where(vts, menu) + ": no VOBU address map"};
  const size_t n = (admap->last_byte + 1 - 4) / 4;
  dvd_file_t* f = DVDOpenFile(dvd, vts, domain);
  if (!f) throw Fault{Where(vts, menu) + ": VOBs do not open"};
  std::set<uint32_t> starts;
  uint8_t pack[eng::kSectorSize];
  uint32_t expected = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = admap->vobu_start_sectors[i];
    const std::string at =
        Where(vts, menu) + ": VOBU " + std::to_string(i) + " at sector " + std::to_string(s);
    if (s != expected) {
      DVDCloseFile(f);
      throw Fault{at + ": the chain expected sector " + std::to_string(expected)};
    }
    if (s >= sectors || DVDReadBlocks(f, static_cast<int>(s), 1, pack) != 1) {
      DVDCloseFile(f);
      throw Fault{at + ": outside the VOBs"};
    }
    if (eng::ParsePack(pack).kind != eng::PackKind::kNav) {
      DVDCloseFile(f);
      throw Fault{at + ": not a NAV pack"};
    }
    if (eng::Be32(pack + eng::nav::kPciLbn) != s || eng::Be32(pack + eng::nav::kDsiLbn) != s) {
      DVDCloseFile(f);
      throw Fault{at + ": the NAV pack names sector " + std::to_string(eng::Be32(pack + eng::nav::kDsiLbn))};
    }
    expected = s + eng::Be32(pack + eng::nav::kDsiVobuEa) + 1;
    starts.insert(s);
  }
  DVDCloseFile(f);
  if (expected != sectors)
    throw Fault{Where(vts, menu) + ": the VOBU chain ends at sector " + std::to_string(expected) + " of " +
                std::to_string(sectors)};
  if (cadt) {
    const size_t cells = (cadt->last_byte + 1 - 8) / 12;
    for (size_t i = 0; i < cells; ++i) {
      const cell_adr_t& c = cadt->cell_adr_table[i];
      if (!starts.count(c.start_sector) || c.last_sector >= sectors || c.last_sector < c.start_sector ||
          (starts.count(c.last_sector + 1) == 0 && c.last_sector + 1 != sectors))
        throw Fault{Where(vts, menu) + ": cell " + std::to_string(c.vob_id) + "/" +
                    std::to_string(c.cell_id) + " does not lie on VOBU bounds"};
    }
  }
  const pgcit_t* pgcit = nullptr;
  if (!menu) pgcit = ifo->vts_pgcit;
  if (pgcit)
    for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i) {
      const pgc_t* pgc = pgcit->pgci_srp[i].pgc;
      if (!pgc || !pgc->cell_playback) continue;
      for (int c = 0; c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cp = pgc->cell_playback[c];
        if (!starts.count(cp.first_sector) || !starts.count(cp.last_vobu_start_sector) ||
            cp.last_sector >= sectors || cp.last_vobu_start_sector > cp.last_sector)
          throw Fault{Where(vts, menu) + ": program chain " + std::to_string(i + 1) + " cell " +
                      std::to_string(c + 1) + " does not lie on VOBU starts"};
      }
    }
  if (!menu && ifo->vts_tmapt)
    for (int t = 0; t < ifo->vts_tmapt->nr_of_tmaps; ++t) {
      const vts_tmap_t& m = ifo->vts_tmapt->tmap[t];
      for (int e = 0; e < m.nr_of_entries; ++e)
        if (!starts.count(m.map_ent[e] & 0x7FFFFFFF))
          throw Fault{Where(vts, menu) + ": time map " + std::to_string(t + 1) + " entry " +
                      std::to_string(e + 1) + " is not a VOBU start"};
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: koa-dvdcheck DVD\n");
    return 2;
  }
  dvd_reader_t* dvd = DVDOpen2(nullptr, &kQuiet, argv[1]);
  if (!dvd) {
    std::printf("no DVD-Video structure in %s\n", argv[1]);
    return 1;
  }
  int rc = 0;
  try {
    ifo_handle_t* vmg = ifoOpen(dvd, 0);
    if (!vmg || !vmg->vmgi_mat || !vmg->tt_srpt) throw Fault{"VIDEO_TS.IFO does not open"};
    const int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    try {
      CheckDomain(dvd, 0, true, vmg);
      for (int i = 0; i < vmg->tt_srpt->nr_of_srpts; ++i) {
        const title_info_t& t = vmg->tt_srpt->title[i];
        if (t.title_set_nr < 1 || t.title_set_nr > sets)
          throw Fault{"title " + std::to_string(i + 1) + ": no title set"};
      }
    } catch (...) {
      ifoClose(vmg);
      throw;
    }
    ifoClose(vmg);
    for (int v = 1; v <= sets; ++v) {
      ifo_handle_t* ifo = ifoOpen(dvd, v);
      if (!ifo) throw Fault{"VTS_" + std::to_string(v) + "_0.IFO does not open"};
      try {
        CheckDomain(dvd, v, true, ifo);
        CheckDomain(dvd, v, false, ifo);
      } catch (...) {
        ifoClose(ifo);
        throw;
      }
      ifoClose(ifo);
    }
    std::printf("ok\n");
  } catch (const Fault& f) {
    std::printf("%s\n", f.what.c_str());
    rc = 1;
  }
  DVDClose(dvd);
  return rc;
}
