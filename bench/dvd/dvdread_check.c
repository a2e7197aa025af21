/* dvdread_check DVD: reads a DVD-Video folder as a player's reader does with libdvdread: opens
 * the title table and every title set's IFO, then reads every sector of every cell that a title's
 * program chains or a menu's program chains play. Prints each warning libdvdread gives on stderr
 * ("libdvdread: ..." one line each) and on stdout one line
 *   titles=T cells=C sectors=S warnings=W
 * Exits 1 when an IFO does not open or a cell cannot be read, 0 otherwise (warnings or not).
 * Built and run by ifo_mutants.py. */
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static int warnings;
static int opening = 1; /* DVDOpen2 on a folder says it found no device: not a warning */

static void logger(void* p, dvd_logger_level_t level, const char* format, va_list args) {
  (void)p;
  (void)level;
  if (opening) return;
  fputs("libdvdread: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  ++warnings;
}

static long cells, sectors;
static int failed;
static unsigned char block[DVD_VIDEO_LB_LEN];

/* Reads every sector of the cells of one program chain from `vobs`. */
static void read_chain(dvd_file_t* vobs, const pgc_t* pgc, const char* what, int n) {
  if (!pgc || !pgc->cell_playback) return;
  for (int c = 0; c < pgc->nr_of_cells; ++c) {
    const cell_playback_t* cell = &pgc->cell_playback[c];
    ++cells;
    if (!vobs) {
      printf("%s %d: cell %d has no VOB file\n", what, n, c + 1);
      failed = 1;
      return;
    }
    if (cell->last_sector < cell->first_sector) {
      printf("%s %d: cell %d ends before it starts\n", what, n, c + 1);
      failed = 1;
      continue;
    }
    for (uint32_t s = cell->first_sector; s <= cell->last_sector; ++s) {
      if (DVDReadBlocks(vobs, (int)s, 1, block) != 1) {
        printf("%s %d: cell %d: sector %u cannot be read\n", what, n, c + 1, s);
        failed = 1;
        break;
      }
      ++sectors;
    }
  }
}

static void read_menus(dvd_reader_t* dvd, const ifo_handle_t* ifo, int set) {
  if (!ifo->pgci_ut) return;
  dvd_file_t* vobs = DVDOpenFile(dvd, set, DVD_READ_MENU_VOBS);
  for (int l = 0; l < ifo->pgci_ut->nr_of_lus; ++l) {
    const pgcit_t* lu = ifo->pgci_ut->lu[l].pgcit;
    if (!lu) continue;
    for (int p = 0; p < lu->nr_of_pgci_srp; ++p) read_chain(vobs, lu->pgci_srp[p].pgc, "menu of set", set);
  }
  if (vobs) DVDCloseFile(vobs);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static const dvd_logger_cb cb = {logger};
  dvd_reader_t* dvd = DVDOpen2(NULL, &cb, argv[1]);
  if (!dvd) {
    printf("does not open\n");
    return 1;
  }
  opening = 0;
  ifo_handle_t* vmg = ifoOpen(dvd, 0);
  if (!vmg || !vmg->tt_srpt) {
    printf("VIDEO_TS.IFO does not open\n");
    fprintf(stderr, "warnings=%d\n", warnings);
    return 1;
  }
  if (vmg->first_play_pgc && vmg->first_play_pgc->nr_of_cells) {
    dvd_file_t* vobs = DVDOpenFile(dvd, 0, DVD_READ_MENU_VOBS);
    read_chain(vobs, vmg->first_play_pgc, "first play", 0);
    if (vobs) DVDCloseFile(vobs);
  }
  read_menus(dvd, vmg, 0);
  int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
  ifo_handle_t** vts = calloc((size_t)sets + 1, sizeof *vts);
  for (int v = 1; v <= sets; ++v) {
    vts[v] = ifoOpen(dvd, v);
    if (!vts[v]) {
      printf("title set %d does not open\n", v);
      failed = 1;
      continue;
    }
    read_menus(dvd, vts[v], v);
  }
  const tt_srpt_t* tt = vmg->tt_srpt;
  for (int t = 0; t < tt->nr_of_srpts; ++t) {
    const title_info_t* ti = &tt->title[t];
    if (ti->title_set_nr < 1 || ti->title_set_nr > sets || !vts[ti->title_set_nr]) {
      printf("title %d: no title set %d\n", t + 1, ti->title_set_nr);
      failed = 1;
      continue;
    }
    const ifo_handle_t* set = vts[ti->title_set_nr];
    if (!set->vts_ptt_srpt || !set->vts_pgcit || ti->vts_ttn < 1 ||
        ti->vts_ttn > set->vts_ptt_srpt->nr_of_srpts) {
      printf("title %d: no title %d in its set\n", t + 1, ti->vts_ttn);
      failed = 1;
      continue;
    }
    dvd_file_t* vobs = DVDOpenFile(dvd, ti->title_set_nr, DVD_READ_TITLE_VOBS);
    const ttu_t* ttu = &set->vts_ptt_srpt->title[ti->vts_ttn - 1];
    int last = 0;
    for (int p = 0; p < ttu->nr_of_ptts; ++p) {
      int pgcn = ttu->ptt[p].pgcn;
      if (pgcn < 1 || pgcn > set->vts_pgcit->nr_of_pgci_srp) {
        printf("title %d: part %d names program chain %d\n", t + 1, p + 1, pgcn);
        failed = 1;
        continue;
      }
      if (pgcn != last) read_chain(vobs, set->vts_pgcit->pgci_srp[pgcn - 1].pgc, "title", t + 1);
      last = pgcn;
    }
    if (vobs) DVDCloseFile(vobs);
  }
  for (int v = 1; v <= sets; ++v)
    if (vts[v]) ifoClose(vts[v]);
  free(vts);
  printf("titles=%d cells=%ld sectors=%ld warnings=%d\n", tt->nr_of_srpts, cells, sectors, warnings);
  ifoClose(vmg);
  DVDClose(dvd);
  return failed;
}
