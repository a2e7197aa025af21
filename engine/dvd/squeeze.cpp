#include "engine/dvd/squeeze.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/ifo.h"
#include "engine/dvd/job_states.h"
#include "engine/dvd/no_menus.h"
#include "engine/dvd/pack.h"
#include "engine/dvd/squeeze_steps.h"
#include "engine/dvd/structure_check.h"
#include "engine/dvd/title_vobs.h"
#include "engine/dvd/vobu.h"

namespace fs = std::filesystem;
extern char** environ;

namespace koa::engine {
namespace {

// The backup of an information file as the disc has it (`ifo` where it does not read).
std::vector<uint8_t> ReadBackupOr(dvd_reader_t* r, int vts, const std::vector<uint8_t>& ifo) {
  try {
    return squeezing::ReadIfo(r, vts, DVD_READ_INFO_BACKUP_FILE);
  } catch (const std::exception&) {
    return ifo;
  }
}

// `bup`, the disc's backup of the information file `disc`, becomes the copy's: the copy's IFO
// (`ifo`, brought from `disc`) where the two are alike, else brought to the copy by `bring` as the
// IFO was. A backup that cannot be brought is damaged where its IFO is not: the copy writes its IFO
// under both names and says so.
void BringBackup(JobControl& job, const std::string& name, const std::vector<uint8_t>& disc,
                 const std::vector<uint8_t>& ifo, std::vector<uint8_t>& bup,
                 const std::function<void(std::vector<uint8_t>&)>& bring) {
  if (bup == disc) {
    bup = ifo;
    return;
  }
  try {
    bring(bup);
  } catch (const DiscError& e) {
    job.Tell(name + " cannot be brought to the copy (" + e.what() + "); the copy's is its IFO");
    bup = ifo;
  }
}

using namespace squeezing;

// The patched NAV packs put in their places in the title VOBs written.
void PutNavs(TitleVobs& vobs, const std::vector<VobuOut>& units, const SectorMap& map) {
  for (size_t u = 0; u < units.size(); ++u) {
    if (units[u].left || units[u].newCount == 0) continue;
    std::array<uint8_t, kSectorSize> nav = units[u].nav;
    const uint32_t newSector = map.vobuStartNew[u];
    PatchNav(nav.data(), units[u].oldStart, newSector, map);
    const int file = vobs.File(newSector / kVobSplitSectors);
    const off_t offset = static_cast<off_t>(newSector % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
    if (file < 0 || pwrite(file, nav.data(), kSectorSize, offset) != kSectorSize)
      throw SqueezeError("cannot write a NAV pack");
    // A still moved in time: its other packs as well.
    for (uint32_t i = 1; units[u].shift && i < units[u].newCount; ++i) {
      const uint32_t s = newSector + i;
      const int fd = vobs.File(s / kVobSplitSectors);
      const off_t at = static_cast<off_t>(s % kVobSplitSectors) * static_cast<off_t>(kSectorSize);
      std::array<uint8_t, kSectorSize> pack;
      if (fd < 0 || pread(fd, pack.data(), kSectorSize, at) != kSectorSize)
        throw SqueezeError("cannot read a still back");
      ShiftPackTimes(pack.data(), units[u].shift);
      if (pwrite(fd, pack.data(), kSectorSize, at) != kSectorSize) throw SqueezeError("cannot write a still");
    }
  }
}

void CopyDomain(JobControl& job, dvd_reader_t* dvd, int vts, dvd_read_domain_t domain, const OutputPath& path,
                const ReadFault& fault) {
  const uint64_t size = FileSize(dvd, vts, domain);
  if (!size) return;
  DvdFile f(dvd, vts, domain);
  if (!f.Get()) throw ReadError("cannot read " + DomainFileName(vts, domain));
  OutputFile out(path, OutputFile::Mode::kReadWrite);
  std::vector<uint8_t> buf(256 * kSectorSize);
  uint32_t block = 0;
  uint64_t left = size / kSectorSize;
  while (left) {
    job.Checkpoint();
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, 256));
    std::vector<uint32_t> bad;
    if (ReadSectorsPadded(f.Get(), vts, domain, block, want, buf.data(), &bad, fault))
      job.ReportBadSectors(vts, domain, bad);
    job.WriteAll(out.Get(), buf.data(), size_t{want} * kSectorSize);
    block += want;
    left -= want;
  }
  job.CloseOutput(out);
}

void WriteFileBytes(JobControl& job, const OutputPath& path, const std::vector<uint8_t>& bytes) {
  OutputFile out(path, OutputFile::Mode::kReadWrite);
  job.WriteAll(out.Get(), bytes.data(), bytes.size());
  job.CloseOutput(out);
}

// Runs dvdauthor over the folder holding VIDEO_TS (an argument vector, no shell) for a title
// table without menus over the title sets there: its first play starts the first title copied
// whole, and its one chain of commands goes on from a title to the next one copied.
void WriteFreshVmg(const OutputFolder& root, bool ntsc, const CopyTitles& titles) {
  // dvdauthor's own first play would jump to the menu of title set 1, which the copy lacks.
  // In the folder as opened (dvdauthor runs there): a name swapped on the way to it moves nothing.
  const std::string xml = "vmg.xml";
  {
    OutputFile f(root / xml, OutputFile::Mode::kNew);
    const std::string onward = titles.OnwardCommands();
    const std::string text = "<dvdauthor><vmgm><fpc>jump title " + std::to_string(titles.After(0)) +
                             ";</fpc>" +
                             (onward.empty() ? "" : "<menus><pgc><pre>" + onward + "</pre></pgc></menus>") +
                             "</vmgm></dvdauthor>\n";
    if (write(f.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw SqueezeError("cannot write " + xml);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VIDEO_FORMAT=", 13) != 0) env.emplace_back(*e);
  env.emplace_back(ntsc ? "VIDEO_FORMAT=NTSC" : "VIDEO_FORMAT=PAL");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = "dvdauthor", a1 = "-o", a2 = ".", a3 = "-x", a4 = xml;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn_file_actions_addfchdir_np(&fa, root.Fd());
  if (rc == 0) rc = posix_spawnp(&pid, "dvdauthor", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    unlinkat(root.Fd(), xml.c_str(), 0);
    throw SqueezeError("dvdauthor is needed for a copy without menus and is not installed");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unlinkat(root.Fd(), xml.c_str(), 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw SqueezeError("dvdauthor could not write the title table");
}

// The new layout of the title VOBs: where every unit and every pack kept of it lies now.
SectorMap LayOut(const TitleSet& ts, const std::vector<VobuOut>& units) {
  SectorMap map;
  map.pack.assign(ts.titleSectors, -1);
  uint32_t at = 0, stubStart = 0;
  for (const VobuOut& u : units) {
    map.vobuStartOld.push_back(u.oldStart);
    if (u.left) {
      // Inside a stub cell: where the stub lies.
      map.vobuStartNew.push_back(stubStart);
      map.vobuEndNew.push_back(at);
      continue;
    }
    stubStart = at;
    map.vobuStartNew.push_back(at);
    for (uint32_t i = 0; i < u.oldCount; ++i)
      if (u.packMap[i] >= 0) map.pack[u.oldStart + i] = at + static_cast<uint32_t>(u.packMap[i]);
    at += u.newCount;
    map.vobuEndNew.push_back(at);
  }
  map.newTotal = at;
  return map;
}

// Stills of titles left out follow on in time from the unit before them (RetimeStills): the
// shift each one's packs need is kept with the unit for PutNavs.
void RetimeUnitStills(std::vector<VobuOut>& units) {
  std::vector<uint8_t*> navs;
  std::vector<bool> still;
  std::vector<VobuOut*> kept;
  for (VobuOut& u : units)
    if (!u.left && u.newCount) {
      navs.push_back(u.nav.data());
      still.push_back(u.stub);
      kept.push_back(&u);
    }
  const std::vector<int64_t> shifts = RetimeStills(navs, still);
  for (size_t k = 0; k < kept.size(); ++k) kept[k]->shift = shifts[k];
}

// The bytes of the copy: what it may take, what is written, and what the title sets still to
// come hold that no squeeze changes, and of video.
struct CopyBudget {
  uint64_t target = 0;
  uint64_t used = 0;
  uint64_t fixedLeft = 0;
  uint64_t videoLeft = 0;
  // The cut planned across the sets (PlanAcrossSets): by title set, the video it is planned to
  // keep and the search that planned it; and the sum planned for the sets still to come. Empty:
  // every set keeps the same share of its video.
  std::vector<double> planned;
  std::vector<SearchResult> searches;
  double plannedLeft = 0;
  // When a set ends the copy with 207: the smallest size of the whole copy the squeeze reached
  // (what is written, what that set came to, and the sets still to come as small as their
  // searches found them, else as they are).
  uint64_t reached = 0;
};

// The bytes of the title sets still to come (after the one at hand) at the least their searches
// found; a set not searched counts with all its video.
uint64_t LeastOfSetsToCome(const CopyBudget& budget, const std::vector<TitleSet>& sets, int after) {
  double least = 0;
  for (const TitleSet& ts : sets) {
    if (ts.vts <= after || ts.omitted) continue;
    const size_t v = static_cast<size_t>(ts.vts);
    const bool searched = v < budget.searches.size() && !budget.searches[v].points.empty();
    least += static_cast<double>(ts.video) * (searched ? KeptAt(budget.searches[v], kMaxFactor) : 1.0);
  }
  return static_cast<uint64_t>(least);
}

// Squeezes and writes one title set with the ratio the remaining budget allows: its title VOBs,
// menus and IFO. Returns the end state (200 to go on); *written: the sizes of its files in the copy.
// A copy without menus gives `titles` and the copy's number of the set's title 1.
long WriteTitleSet(JobControl& job, dvd_reader_t* r, const JobSettings& settings,
                   const std::vector<TitleSet>& sets, const TitleSet& ts, const OutputFolder& videoTs,
                   int threads, CopyBudget& budget, dvd::SetSectors* written,
                   const CopyTitles* titles = nullptr, int firstTitle = 0) {
  const uint64_t fixedHere = ts.FixedBytes();
  const int64_t budgetLeft = static_cast<int64_t>(budget.target) - static_cast<int64_t>(budget.used) -
                             static_cast<int64_t>(budget.fixedLeft);
  // Given up before the set is squeezed: the sets from it on as small as their searches found them.
  auto notBefore = [&] {
    budget.reached = budget.used + budget.fixedLeft + LeastOfSetsToCome(budget, sets, ts.vts - 1);
    return kStateCannotReach;
  };
  if (budgetLeft <= 0 && budget.videoLeft) return notBefore();
  const double even =
      budget.videoLeft
          ? std::min(1.0, static_cast<double>(budgetLeft) / static_cast<double>(budget.videoLeft))
          : 1;
  // With a plan across the sets, the set takes its planned part of what is left: the plan has
  // measured how far each set goes, and may cut a light set well under the share that gives up on
  // a set planned alone (a rotating test pattern beside grain was planned to keep 20 % of its
  // video; it goes down to 14 %).
  const size_t v = static_cast<size_t>(ts.vts);
  const bool across = v < budget.planned.size() && budget.planned[v] > 0 && budget.plannedLeft > 0;
  if (!across && even < kFloorRatio * 0.8) return notBefore();
  const double want = across ? std::min(1.0, static_cast<double>(budgetLeft) * budget.planned[v] /
                                                 budget.plannedLeft / static_cast<double>(ts.video))
                             : even;
  if (across) budget.plannedLeft -= budget.planned[v];
  const double setBudget = want * static_cast<double>(ts.video) + static_cast<double>(ts.NonVideoBytes());
  Workers workers(threads);
  Steer steer =
      PlanFactors(job, settings, ts, workers, want, setBudget, across ? &budget.searches[v] : nullptr);
  TitleVobs vobs(job, videoTs, ts.number);
  uint64_t bestOut = 0;
  std::vector<VobuOut> units = WriteUnits(job, settings, ts, workers, setBudget, steer, vobs, &bestOut);
  const uint64_t nonVideo = ts.NonVideoBytes();
  // After the last set with video to squeeze, nothing can make up for a set that came out too
  // large: the requantiser cannot squeeze these units further, so the size cannot be reached.
  if (budget.videoLeft == ts.video &&
      budget.used + fixedHere + bestOut - nonVideo + (budget.fixedLeft - fixedHere) > budget.target) {
    budget.reached = budget.used + fixedHere + bestOut - nonVideo + (budget.fixedLeft - fixedHere);
    return kStateCannotReach;
  }
  TraceTime("units of vts " + std::to_string(ts.vts) + " written");
  const SectorMap map = LayOut(ts, units);
  RetimeUnitStills(units);
  PutNavs(vobs, units, map);
  vobs.Close();
  if (!titles)
    CopyDomain(job, r, ts.vts, DVD_READ_MENU_VOBS, videoTs / SetName(ts.number, "0.VOB"), settings.readFault);
  // The IFO and its backup, each as the disc has it (they differ where no check tells which is
  // sound), brought to the copy.
  std::vector<uint8_t> ifo = ts.ifo, bup = ReadBackupOr(r, ts.vts, ts.ifo);
  // Where its files lie in the copy, as the copy's files are, whatever the source's IFO said.
  written->ifo = (ifo.size() + kSectorSize - 1) / kSectorSize;
  written->backup = (bup.size() + kSectorSize - 1) / kSectorSize;
  written->menus = titles ? 0 : FileSize(r, ts.vts, DVD_READ_MENU_VOBS) / kSectorSize;
  written->titles = map.newTotal;
  dvd::DiscLayout own(static_cast<size_t>(ts.number) + 1);
  own[static_cast<size_t>(ts.number)] = *written;
  const auto bring = [&](std::vector<uint8_t>& file) {
    PatchVtsIfo(file, map, map.newTotal, ts.keepAudio, ts.stubs, ts.fps > 26 ? 3003 : 3600, ts.chainAudio);
    if (titles) DropMenus(file, firstTitle, *titles);
    WriteDiscLayout(file, ts.number, own);
  };
  bring(ifo);
  BringBackup(job, SetName(ts.vts, "0.BUP"), ts.ifo, ifo, bup, bring);
  WriteFileBytes(job, videoTs / SetName(ts.number, "0.IFO"), ifo);
  WriteFileBytes(job, videoTs / SetName(ts.number, "0.BUP"), bup);
  budget.used += fixedHere + bestOut - nonVideo;
  budget.fixedLeft -= fixedHere;
  budget.videoLeft -= ts.video;
  return kStateDone;
}

// Whether a fresh title table is authored for NTSC: when a title set kept is.
bool FreshVmgNtsc(const std::vector<TitleSet>& sets) {
  return std::any_of(sets.begin(), sets.end(), [](const TitleSet& t) { return !t.omitted && t.fps > 26; });
}

// The title table last, once the title sets are written: a fresh one by dvdauthor, or the old
// one with the addresses of the copy (`copy`: the sizes of the title sets' files written, by title
// set), and the old menus.
void WriteVmg(JobControl& job, dvd_reader_t* r, const JobSettings& settings,
              const std::vector<TitleSet>& sets, dvd::DiscLayout copy, const CopyTitles* fresh,
              const OutputFolder& videoTs) {
  if (fresh) {
    // A fresh title table over the title sets written, by dvdauthor.
    WriteFreshVmg(videoTs.Parent(), FreshVmgNtsc(sets), *fresh);
    return;
  }
  std::vector<uint8_t> vmg = ReadIfo(r, 0, DVD_READ_INFO_FILE), bup = ReadBackupOr(r, 0, vmg);
  copy[0].ifo = (vmg.size() + kSectorSize - 1) / kSectorSize;
  copy[0].backup = (bup.size() + kSectorSize - 1) / kSectorSize;
  copy[0].menus = FileSize(r, 0, DVD_READ_MENU_VOBS) / kSectorSize;
  const std::vector<uint8_t> disc = vmg;
  const auto bring = [&](std::vector<uint8_t>& file) { WriteDiscLayout(file, 0, copy); };
  bring(vmg);
  BringBackup(job, "VIDEO_TS.BUP", disc, vmg, bup, bring);
  WriteFileBytes(job, videoTs / "VIDEO_TS.IFO", vmg);
  WriteFileBytes(job, videoTs / "VIDEO_TS.BUP", bup);
  CopyDomain(job, r, 0, DVD_READ_MENU_VOBS, videoTs / "VIDEO_TS.VOB", settings.readFault);
}

// The bytes of the fresh title table (and its backup) that dvdauthor writes over the title sets
// kept, measured: dvdauthor run over their IFOs alone in a folder of its own beside the copy (the
// table takes the sets' titles and attributes from them, not their sectors). Its size depends on
// the titles and on the chain of commands that plays on from one to the next.
uint64_t FreshVmgBytes(const OutputFolder& videoTs, const std::vector<TitleSet>& sets,
                       const CopyTitles& titles) {
  // In the staging folder as opened (ours alone): no name on the way is looked up again.
  const OutputFolder staging = videoTs.Parent();
  const std::string name = ".title-table";
  RemoveTreeAt(staging.Fd(), name);
  struct Removed {
    int dir;
    const std::string& name;
    ~Removed() { RemoveTreeAt(dir, name); }
  } removed{staging.Fd(), name};
  const OutputFolder trial = staging.MakeFolder(name, 0700);
  const OutputFolder trialVideoTs = trial.MakeFolder("VIDEO_TS", 0700);
  for (const TitleSet& ts : sets) {
    if (ts.vts == 0 || ts.omitted) continue;
    OutputFile out(trialVideoTs / SetName(ts.number, "0.IFO"), OutputFile::Mode::kNew);
    if (write(out.Get(), ts.ifo.data(), ts.ifo.size()) != static_cast<ssize_t>(ts.ifo.size()))
      throw SqueezeError("cannot write in " + trial.Path());
  }
  WriteFreshVmg(trial, FreshVmgNtsc(sets), titles);
  struct stat st {};
  if (fstatat(trialVideoTs.Fd(), "VIDEO_TS.IFO", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    throw SqueezeError("dvdauthor wrote no title table");
  return static_cast<uint64_t>(st.st_size) * 2;
}

}  // namespace

long SqueezeDisc(JobControl& job, const JobSettings& settings, const DiscInfo& disc,
                 const OutputFolder& videoTs) {
  TraceTime("squeeze");
  Dvd dvd(settings.source);
  dvd_reader_t* r = dvd.Reader();
  const uint64_t target = settings.outputKBytes * 1024;

  // The plan: which titles and title sets are kept, and the bytes no squeeze changes.
  const bool freshVmg = settings.mode == kCopyMovieOnly;
  const std::vector<bool> stubbed = StubbedTitles(settings, disc);
  if (freshVmg && std::find(stubbed.begin(), stubbed.end(), false) == stubbed.end())
    throw DiscError("no title is chosen for the copy");
  const std::vector<TitleSet> sets = PlanTitleSets(job, r, settings, disc, stubbed, freshVmg);
  // Without menus: the titles of the fresh title table, which their commands are turned to.
  std::vector<int> firstTitle;
  const CopyTitles titles = freshVmg ? NumberTitles(sets, disc, stubbed, &firstTitle) : CopyTitles{};
  // The old title table keeps its size; a fresh one (no menus, perhaps a chain of commands from
  // one title to the next) is measured.
  const uint64_t vmgBytes = freshVmg
                                ? FreshVmgBytes(videoTs, sets, titles)
                                : FileSize(r, 0, DVD_READ_INFO_FILE) * 2 + FileSize(r, 0, DVD_READ_MENU_VOBS);
  uint64_t fixed = vmgBytes, video = 0, totalWork = 0;
  for (const TitleSet& ts : sets) {
    if (ts.vts != 0 && !ts.omitted) fixed += ts.FixedBytes();
    video += ts.video;
    totalWork += ts.TitleBytes();
  }
  if (fixed >= target) return kStateQualityTooLow;
  const double planned = video ? static_cast<double>(target - fixed) / static_cast<double>(video) : 1;
  if (planned < kFloorRatio) return kStateQualityTooLow;
  if (planned < kWarningRatio) job.ReportState(kStateQualityWarning);
  job.ReportState(kStateOpening + 100);

  const int threads = JobThreads(settings);
  job.SetTotal(totalWork + fixed);

  // Title sets in order, each with the ratio the remaining budget allows.
  CopyBudget budget;
  budget.target = target;
  budget.used = vmgBytes;
  budget.fixedLeft = fixed - vmgBytes;
  budget.videoLeft = video;
  budget.planned = PlanAcrossSets(job, settings, sets, threads, planned, planned * static_cast<double>(video),
                                  &budget.searches);
  for (double p : budget.planned) budget.plannedLeft += p;
  dvd::DiscLayout copy(sets.size());  // the files of each title set written
  for (const TitleSet& ts : sets) {
    if (ts.vts == 0 || ts.omitted) continue;
    const long state = WriteTitleSet(job, r, settings, sets, ts, videoTs, threads, budget,
                                     &copy[static_cast<size_t>(ts.vts)], freshVmg ? &titles : nullptr,
                                     freshVmg ? firstTitle[static_cast<size_t>(ts.vts)] : 0);
    if (state == kStateCannotReach && budget.reached)
      job.ExplainEnd("the smallest size the squeeze reached is " +
                     std::to_string((budget.reached + 1023) / 1024) + " KB");
    if (state != kStateDone) return state;
  }
  WriteVmg(job, r, settings, sets, std::move(copy), freshVmg ? &titles : nullptr, videoTs);
  TraceTime("squeeze done");
  return kStateDone;
}

}  // namespace koa::engine
