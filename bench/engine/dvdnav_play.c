/* dvdnav_play DVD: plays every title of a DVD-Video folder with libdvdnav, each from its start
 * until it ends (another domain or title, a stop) or holds a still, and prints per title
 *   title N: ifo=SECONDS nav=SECONDS units=U still=S|- end=WHY
 * ifo: the title's length libdvdnav reads from the IFO; nav: the time its NAV packets cover.
 * Exits 1 when libdvdnav fails on a title. Built and run by sweep_outputs.py. */
#include <dvdnav/dvdnav.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void quiet(void* p, dvdnav_logger_level_t l, const char* f, va_list a) {
  (void)p;
  (void)l;
  (void)f;
  (void)a;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static const dvdnav_logger_cb cb = {quiet};
  dvdnav_t* nav = NULL;
  if (dvdnav_open2(&nav, NULL, &cb, argv[1]) != DVDNAV_STATUS_OK) {
    printf("dvdnav_open failed\n");
    return 1;
  }
  dvdnav_set_readahead_flag(nav, 0);
  int32_t titles = 0;
  dvdnav_get_number_of_titles(nav, &titles);
  int rc = 0;
  static uint8_t block[DVD_VIDEO_LB_LEN];
  for (int32_t t = 1; t <= titles; ++t) {
    if (dvdnav_title_play(nav, t) != DVDNAV_STATUS_OK) {
      printf("title %d: title_play failed: %s\n", t, dvdnav_err_to_string(nav));
      rc = 1;
      continue;
    }
    uint64_t* times = NULL;
    uint64_t duration = 0;
    dvdnav_describe_title_chapters(nav, t, &times, &duration);
    free(times);
    long long ticks = 0;
    int units = 0, still = -1;
    const char* end = "limit";
    for (int i = 0; i < 2000000; ++i) {
      int32_t event = 0, len = 0;
      if (dvdnav_get_next_block(nav, block, &event, &len) != DVDNAV_STATUS_OK) {
        end = "error";
        rc = 1;
        break;
      }
      if (event == DVDNAV_STILL_FRAME) {
        if (dvdnav_is_domain_vts(nav)) still = ((dvdnav_still_event_t*)block)->length;
        end = "still";
        break;
      }
      if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
      if (event == DVDNAV_STOP) {
        end = "stop";
        break;
      }
      if (event != DVDNAV_NAV_PACKET) continue;
      int32_t title = 0, part = 0;
      dvdnav_current_title_info(nav, &title, &part);
      if (!dvdnav_is_domain_vts(nav) || title != t) {
        end = "left the title";
        break;
      }
      pci_t* pci = dvdnav_get_current_nav_pci(nav);
      if (pci) ticks += (long long)pci->pci_gi.vobu_e_ptm - (long long)pci->pci_gi.vobu_s_ptm;
      ++units;
    }
    char s[16] = "-";
    if (still >= 0) snprintf(s, sizeof s, "%d", still);
    printf("title %d: ifo=%.3f nav=%.3f units=%d still=%s end=%s\n", t, duration / 90000.0, ticks / 90000.0,
           units, s, end);
  }
  dvdnav_close(nav);
  return rc;
}
