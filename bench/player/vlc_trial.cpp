// A trial of libvlc as the preview's DVD player: what of the player control's members libvlc can
// give on a DVD folder with menus, and what it costs to play. Not part of the program.
//
// Usage:
//   koa-vlc-trial check <DVD folder>           prints one line per member: what libvlc answered
//   koa-vlc-trial bench <DVD folder> <title> <seconds>
//       opens the folder with its menus, prints as one JSON line the time from the open to the
//       first picture, then plays the title (1-based, as in the disc's title table) and reports the
//       processor time per wall time while it plays (pictures to 32-bit RGB, sound to 16-bit
//       stereo 48 kHz handed to a callback at its play time: the same work as the preview does).
#include <sys/resource.h>
#include <vlc/vlc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Shared between libvlc's decoder, audio and event threads and the main thread. The picture buffer
// and its size are guarded by mu, the event texts by events_mu, and the counters and flag are
// atomics, so the main thread can read them while playback runs.
struct Trial {
  std::mutex mu;
  std::vector<unsigned char> picture;
  unsigned width = 0, height = 0;
  // Counts every Display call. Bench reads it before and after its timed window and reports the
  // difference.
  std::atomic<int> pictures{0};
  std::atomic<long long> samples{0};
  std::atomic<long long> loud_samples{0};  // samples whose magnitude is above a whisper
  // Stamped once, by the first Display call; Bench measures the time to first picture from it.
  Clock::time_point first_picture{};
  std::atomic<bool> have_picture{false};
  std::vector<std::string> events;
  std::mutex events_mu;
};

// User plus system processor time of the whole process, in seconds. It therefore includes libvlc's
// decoding and output threads, not only the calling thread.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Format callback run when the video format is known: it requests RV32, one plane of 4 bytes per
// pixel. For 720x576 it allocates 1,658,880 bytes with a pitch of 2880. The resize happens under
// mu so Brightness never reads a buffer being reallocated. Returning 1 reports one picture buffer.
unsigned Setup(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches, unsigned* lines) {
  auto* t = static_cast<Trial*>(*opaque);
  std::memcpy(chroma, "RV32", 4);
  std::lock_guard<std::mutex> l(t->mu);
  t->width = *width;
  t->height = *height;
  t->picture.assign(static_cast<size_t>(*width) * *height * 4, 0);
  pitches[0] = *width * 4;
  lines[0] = *height;
  return 1;
}
void Cleanup(void*) {}
// Takes mu and keeps it until Unlock, so the decoder writes the single buffer while Brightness is
// locked out. It returns null as the picture id because there is only one buffer.
void* Lock(void* opaque, void** planes) {
  auto* t = static_cast<Trial*>(opaque);
  t->mu.lock();
  planes[0] = t->picture.data();
  return nullptr;
}
void Unlock(void* opaque, void*, void* const*) { static_cast<Trial*>(opaque)->mu.unlock(); }
// exchange returns the previous flag, so only the very first call stamps first_picture.
void Display(void* opaque, void*) {
  auto* t = static_cast<Trial*>(opaque);
  if (!t->have_picture.exchange(true)) t->first_picture = Clock::now();
  ++t->pictures;
}

// count is in frames; with the S16N stereo format set in Player, that is count*2 interleaved int16
// values. loud counts single channel values above 64, so it can reach twice the growth of samples.
// For example, count 1024 means 2048 values tested and samples rises by 1024. The play timestamp
// is ignored.
void AudioPlay(void* opaque, const void* samples, unsigned count, int64_t) {
  auto* t = static_cast<Trial*>(opaque);
  const auto* s = static_cast<const int16_t*>(samples);
  long long loud = 0;
  for (unsigned i = 0; i < count * 2; ++i) loud += std::abs(s[i]) > 64;
  t->samples += count;
  t->loud_samples += loud;
}

// Turns each event into one text: its name, plus the new title, the new chapter or the stream type
// and id where the event carries one. snprintf cuts anything longer than 159 characters.
void OnEvent(const libvlc_event_t* e, void* opaque) {
  auto* t = static_cast<Trial*>(opaque);
  char text[160];
  const char* name = libvlc_event_type_name(e->type);
  if (e->type == libvlc_MediaPlayerTitleChanged)
    std::snprintf(text, sizeof text, "%s %d", name, e->u.media_player_title_changed.new_title);
  else if (e->type == libvlc_MediaPlayerChapterChanged)
    std::snprintf(text, sizeof text, "%s %d", name, e->u.media_player_chapter_changed.new_chapter);
  else if (e->type == libvlc_MediaPlayerESAdded || e->type == libvlc_MediaPlayerESSelected)
    std::snprintf(text, sizeof text, "%s type %d id %d", name, static_cast<int>(e->u.media_player_es_changed.i_type),
                  e->u.media_player_es_changed.i_id);
  else
    std::snprintf(text, sizeof text, "%s", name);
  // The lock is needed because libvlc posts events from its own threads while TakeEvents drains
  // the list on the main thread.
  std::lock_guard<std::mutex> l(t->events_mu);
  t->events.push_back(text);
}

// Owns the libvlc instance, player and media for one DVD folder. The address of the member trial
// is handed to every callback, so trial must stay where it is for as long as the player can call
// back.
struct Player {
  libvlc_instance_t* vlc = nullptr;
  libvlc_media_player_t* mp = nullptr;
  libvlc_media_t* media = nullptr;
  Trial trial;

  explicit Player(const std::string& folder) {
    const char* args[] = {"--quiet", "--no-video-title-show", "--no-stats", "--no-snapshot-preview",
                          "--no-osd", "--no-sub-autodetect-file"};
    // Without an instance nothing else can run, so the program exits at once.
    vlc = libvlc_new(sizeof args / sizeof *args, args);
    if (!vlc) {
      std::fprintf(stderr, "libvlc_new failed\n");
      std::exit(1);
    }
    mp = libvlc_media_player_new(vlc);
    // The callbacks are set before any play, so pictures go to trial.picture in the format Setup
    // chooses instead of to a window.
    libvlc_video_set_callbacks(mp, Lock, Unlock, Display, &trial);
    libvlc_video_set_format_callbacks(mp, Setup, Cleanup);
    // Only the play callback is given; pause, resume, flush, drain and volume are null. The Check
    // volume step depends on this.
    libvlc_audio_set_callbacks(mp, AudioPlay, nullptr, nullptr, nullptr, nullptr, &trial);
    // Fixes the format AudioPlay assumes: native-endian 16-bit, 48 kHz, 2 channels.
    libvlc_audio_set_format(mp, "S16N", 48000, 2);
    auto* em = libvlc_media_player_event_manager(mp);
    for (libvlc_event_e type : {libvlc_MediaPlayerTitleChanged, libvlc_MediaPlayerChapterChanged,
                                libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESSelected,
                                libvlc_MediaPlayerLengthChanged, libvlc_MediaPlayerEndReached,
                                libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerVout,
                                libvlc_MediaPlayerPlaying})
      libvlc_event_attach(em, type, OnEvent, &trial);
    media = libvlc_media_new_location(vlc, ("dvd://" + folder).c_str());
    // Parse status changes come from the media's event manager, not the player's; they land in the
    // same event list.
    libvlc_event_attach(libvlc_media_event_manager(media), libvlc_MediaParsedChanged, OnEvent, &trial);
    libvlc_media_player_set_media(mp, media);
  }
  // Playback is stopped before anything is released, so no callback is running when the objects
  // go. Release then follows the reverse of creation: media, player, instance.
  ~Player() {
    libvlc_media_player_stop(mp);
    libvlc_media_release(media);
    libvlc_media_player_release(mp);
    libvlc_release(vlc);
  }
  // Polls every 2 ms until the first picture has been shown or the time runs out. It answers
  // whether a picture came; it never resets have_picture.
  bool WaitPicture(double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!trial.have_picture && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return trial.have_picture;
  }
  // After the move, clear leaves trial.events in a known empty state, so each call returns only
  // the events since the previous call.
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> l(trial.events_mu);
    auto e = std::move(trial.events);
    trial.events.clear();
    return e;
  }
  // Mean brightness (0..255) of the last picture.
  double Brightness() {
    // Returns -1 before Setup has sized a buffer. Otherwise it averages R, G and B of each pixel
    // and skips the fourth byte; a pixel of 30, 60, 90 adds 60.
    std::lock_guard<std::mutex> l(trial.mu);
    if (trial.picture.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < trial.picture.size(); i += 4)
      sum += (trial.picture[i] + trial.picture[i + 1] + trial.picture[i + 2]) / 3.0;
    return sum / (trial.picture.size() / 4);
  }
};

void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Joins with "; " and gives "(none)" for an empty list, so a step with no events still prints a
// word.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out.empty() ? "(none)" : out;
}

// Pads the member label to 34 columns so the answers line up.
void Line(const char* member, const std::string& answer) { std::printf("%-34s %s\n", member, answer.c_str()); }

// Lists each title by libvlc's 0-based index with its name, duration in ms, menu and interactive
// flags, and its chapters. A chapter shows its name or, lacking one, its time offset. Arrays are
// released only when the count is positive.
std::string Titles(libvlc_media_player_t* mp) {
  libvlc_title_description_t** titles = nullptr;
  const int n = libvlc_media_player_get_full_title_descriptions(mp, &titles);
  std::string out = std::to_string(n) + " titles:";
  for (int i = 0; i < n; ++i) {
    out += " [" + std::to_string(i) + " \"" + (titles[i]->psz_name ? titles[i]->psz_name : "") + "\" " +
           std::to_string(titles[i]->i_duration) + " ms" + ((titles[i]->i_flags & libvlc_title_menu) ? " menu" : "") +
           ((titles[i]->i_flags & libvlc_title_interactive) ? " interactive" : "") + " chapters ";
    libvlc_chapter_description_t** ch = nullptr;
    const int c = libvlc_media_player_get_full_chapter_descriptions(mp, i, &ch);
    for (int k = 0; k < c; ++k)
      out += std::string(k ? "," : "") + (ch[k]->psz_name ? ch[k]->psz_name : std::to_string(ch[k]->i_time_offset));
    if (c > 0) libvlc_chapter_descriptions_release(ch, c);
    out += "]";
  }
  if (n > 0) libvlc_title_descriptions_release(titles, n);
  return out;
}

// Walks libvlc's linked list of audio track descriptions and then appends the id of the track now
// playing.
std::string AudioTracks(libvlc_media_player_t* mp) {
  std::string out;
  libvlc_track_description_t* list = libvlc_audio_get_track_description(mp);
  for (auto* d = list; d; d = d->p_next)
    out += "[id " + std::to_string(d->i_id) + " \"" + (d->psz_name ? d->psz_name : "") + "\"] ";
  if (list) libvlc_track_description_list_release(list);
  return out + "current id " + std::to_string(libvlc_audio_get_track(mp));
}

std::string Where(libvlc_media_player_t* mp) {
  return "title " + std::to_string(libvlc_media_player_get_title(mp)) + " chapter " +
         std::to_string(libvlc_media_player_get_chapter(mp)) + " time " +
         std::to_string(libvlc_media_player_get_time(mp)) + " ms length " +
         std::to_string(libvlc_media_player_get_length(mp)) + " ms";
}

// Runs every probe in a fixed order on one player; each step acts, sleeps so libvlc can react,
// then prints the state and drains the events. The label's parenthesised part names the player
// control's member or the expected value being compared.
int Check(const std::string& folder) {
  Player p(folder);
  const auto t0 = Clock::now();
  // Parsing: libvlc reports only "parsed", with no share done.
  libvlc_media_parse_with_options(p.media, libvlc_media_parse_local, 5000);
  // Polls every 10 ms for at most 500 rounds, the same 5 s as the parse timeout; status 0 means
  // not parsed yet.
  for (int i = 0; i < 500 && libvlc_media_get_parsed_status(p.media) == 0; ++i) Sleep(0.01);
  Line("parse (OnParsingFile)", "status " + std::to_string(libvlc_media_get_parsed_status(p.media)) + " after " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) +
                                    " ms; events: " + Join(p.TakeEvents()));
  libvlc_media_player_play(p.mp);
  // Waits up to 10 s for a first picture, then 0.8 s more so the menu's first frames and events
  // arrive before they are read.
  const bool pic = p.WaitPicture(10);
  Sleep(0.8);
  Line("OpenFolder + first picture", std::string(pic ? "picture " : "NO picture ") + std::to_string(p.trial.width) + "x" +
                                         std::to_string(p.trial.height) + ", brightness " + std::to_string(p.Brightness()));
  Line("events while opening", Join(p.TakeEvents()));
  Line("where (title/chapter 503/521)", Where(p.mp));
  Line("title count (500)", std::to_string(libvlc_media_player_get_title_count(p.mp)) + "; " + Titles(p.mp));
  Line("audio streams (AudioGetStreams)", AudioTracks(p.mp));
  {
    libvlc_media_track_t** tracks = nullptr;
    const unsigned n = libvlc_media_tracks_get(p.media, &tracks);
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      char fourcc[5] = {};
      // The fourcc is copied into a zeroed 5-byte buffer, which leaves it terminated for string
      // concatenation.
      std::memcpy(fourcc, &tracks[i]->i_codec, 4);
      out += "[type " + std::to_string(tracks[i]->i_type) + " id " + std::to_string(tracks[i]->i_id) + " " + fourcc + " lang " +
             (tracks[i]->psz_language ? tracks[i]->psz_language : "-") + "] ";
    }
    if (n) libvlc_media_tracks_release(tracks, n);
    Line("media tracks (ES list)", out.empty() ? "(none)" : out);
  }
  // Menu button: activate the highlighted one (the first title's button).
  libvlc_media_player_navigate(p.mp, libvlc_navigate_activate);
  Sleep(1.0);
  Line("navigate activate (menu button)", Where(p.mp) + "; brightness " + std::to_string(p.Brightness()) + "; events: " + Join(p.TakeEvents()));
  Line("audio streams in the title", AudioTracks(p.mp));
  // Audio choice: each track in turn, counting what is heard.
  {
    libvlc_track_description_t* list = libvlc_audio_get_track_description(p.mp);
    std::string out;
    for (auto* d = list; d; d = d->p_next) {
      // Entries with a negative id are skipped; only real track ids are tried.
      if (d->i_id < 0) continue;
      const int rc = libvlc_audio_set_track(p.mp, d->i_id);
      // The first 0.6 s lets the switch take effect. Only the following 0.5 s is counted, so each
      // entry compares samples and loud values of one track.
      Sleep(0.6);
      const long long before = p.trial.samples;
      const long long loud_before = p.trial.loud_samples;
      Sleep(0.5);
      out += "[id " + std::to_string(d->i_id) + " rc " + std::to_string(rc) + " now " + std::to_string(libvlc_audio_get_track(p.mp)) +
             " samples " + std::to_string(p.trial.samples - before) + " loud " + std::to_string(p.trial.loud_samples - loud_before) + "] ";
    }
    if (list) libvlc_track_description_list_release(list);
    Line("audio choice (531)", out + "; events: " + Join(p.TakeEvents()));
  }
  // Volume: without a volume callback amem has none; with it, only a number is handed over.
  {
    // Sets volume 0 and counts what still reaches AudioPlay over 0.5 s, after a 0.6 s pause.
    // Volume is restored to 100 afterwards so later steps hear sound.
    const int rc = libvlc_audio_set_volume(p.mp, 0);
    Sleep(0.6);
    const long long before = p.trial.samples, loud_before = p.trial.loud_samples;
    Sleep(0.5);
    Line("volume 0 (350)", "rc " + std::to_string(rc) + " get " + std::to_string(libvlc_audio_get_volume(p.mp)) + "; samples " +
                               std::to_string(p.trial.samples - before) + " loud " + std::to_string(p.trial.loud_samples - loud_before));
    libvlc_audio_set_volume(p.mp, 100);
  }
  // Aspect: a display override string, not the disc's aspect.
  {
    // The string comes from libvlc and is freed with libvlc_free; null means no override is set.
    char* a = libvlc_video_get_aspect_ratio(p.mp);
    std::string before = a ? a : "(null)";
    libvlc_free(a);
    libvlc_video_set_aspect_ratio(p.mp, "16:9");
    a = libvlc_video_get_aspect_ratio(p.mp);
    std::string after = a ? a : "(null)";
    libvlc_free(a);
    unsigned w = 0, h = 0;
    libvlc_video_get_size(p.mp, 0, &w, &h);
    Line("GetAspect/SetAspect", "get \"" + before + "\", after set 16:9 get \"" + after + "\"; video size " + std::to_string(w) + "x" +
                                    std::to_string(h));
    // Passing null removes the 16:9 override again.
    libvlc_video_set_aspect_ratio(p.mp, nullptr);
  }
  // Title and chapter: the disc's title 2 by its index, then chapter 2 of title 1, then a time seek.
  {
    // Index 2 is the disc's second title, because libvlc's title 0 is its menu title.
    libvlc_media_player_set_title(p.mp, 2);
    Sleep(1.0);
    Line("SeekToTitleChapter(1,0)", Where(p.mp) + "; events: " + Join(p.TakeEvents()));
    libvlc_media_player_set_title(p.mp, 1);
    Sleep(0.8);
    libvlc_media_player_set_chapter(p.mp, 2);
    Sleep(0.8);
    Line("SeekToTitleChapter(0,2)", Where(p.mp) + "; events: " + Join(p.TakeEvents()));
    libvlc_media_player_set_time(p.mp, 1000);
    Sleep(0.5);
    Line("Seek(1000 ms) (170/180)", Where(p.mp) + "; events: " + Join(p.TakeEvents()));
    // Let the cells of the title pass: does anything report the cell change?
    libvlc_media_player_set_title(p.mp, 1);
    Sleep(4.0);
    Line("cells played through (OnChangeCell)", Where(p.mp) + "; events: " + Join(p.TakeEvents()));
  }
  // Menus: libvlc's menu title lists its menu calls as chapters; the popup is the root/title menu.
  {
    libvlc_media_player_navigate(p.mp, libvlc_navigate_popup);
    Sleep(1.0);
    Line("navigate popup (MenuRoot)", Where(p.mp) + "; brightness " + std::to_string(p.Brightness()) + "; events: " + Join(p.TakeEvents()));
    const char* names[] = {"resume/0", "root/1", "title/2", "chapter/3", "subpicture/4", "audio/5", "angle/6"};
    // For each of the 7 menu calls, the loop first plays title 1 and then returns to title 0. Each
    // chapter choice therefore starts from the same menu state, and the events of the hop are
    // dropped.
    for (int k = 0; k < 7; ++k) {
      libvlc_media_player_set_title(p.mp, 1);
      Sleep(0.8);
      p.TakeEvents();
      libvlc_media_player_set_title(p.mp, 0);
      Sleep(0.8);
      const std::string after_title = Where(p.mp) + " brightness " + std::to_string(static_cast<int>(p.Brightness()));
      libvlc_media_player_set_chapter(p.mp, k);
      Sleep(0.8);
      Line((std::string("menu title, then chapter ") + names[k]).c_str(),
           "after set_title(0): " + after_title + "; after set_chapter: " + Where(p.mp) + " brightness " +
               std::to_string(static_cast<int>(p.Brightness())) + "; events: " + Join(p.TakeEvents()));
    }
  }
  // Stopped here as well as in the destructor, so nothing plays while the process exits.
  libvlc_media_player_stop(p.mp);
  return 0;
}

// Returns 1 when no picture shows within 10 s. first_ms runs from the play call to the first
// Display. The 0.5 s after the title change is left out of the window. Processor and wall seconds
// are printed separately; their ratio is the load.
int Bench(const std::string& folder, int title, double seconds) {
  Player p(folder);
  const auto t0 = Clock::now();
  libvlc_media_player_play(p.mp);
  if (!p.WaitPicture(10)) return 1;
  const double first_ms = std::chrono::duration<double, std::milli>(p.trial.first_picture - t0).count();
  libvlc_media_player_set_title(p.mp, title);  // title 0 is libvlc's menu title
  Sleep(0.5);
  const int pictures0 = p.trial.pictures;
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  Sleep(seconds);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("{\"first_picture_ms\": %.1f, \"cpu_s\": %.3f, \"wall_s\": %.3f, \"pictures\": %d, \"where\": \"%s\"}\n", first_ms,
              cpu, wall, p.trial.pictures - pictures0, Where(p.mp).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // check needs exactly one folder argument and bench exactly three; any other command line prints
  // the usage and returns 2.
  if (argc == 3 && std::string(argv[1]) == "check") return Check(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "bench") return Bench(argv[2], std::stoi(argv[3]), std::stod(argv[4]));
  std::fprintf(stderr, "usage: koa-vlc-trial check <DVD folder> | bench <DVD folder> <title> <seconds>\n");
  return 2;
}
