// The reading of a disc's tables out of harm's way. libdvdread reads a DVD's IFO tables with
// little care for what they claim; whatever the checks before it miss, a damaged table can take the
// reading process down. So before the engine, the checker or a copy reads a disc's tables in their
// own process, the disc probe (koa-dvdprobe, installed beside the engine) reads them first: the
// same files with the same library calls (every IFO through the table checks and ifoOpen, the
// analysis and the navigator's walk over the program chains). A probe that crashes, is killed, ends
// without a verdict or does not finish in time has found a damaged disc; only a disc the probe
// read whole is read in the caller's process.
//
// The probe process writes one line per step on its standard output ("at: VTS_01_0.IFO") and ends
// with its verdict: "sound", "refused: WHY" (the path is no DVD that can be opened) or
// "damaged: WHY".
#pragma once

#include <chrono>
#include <string>

namespace koa::engine {

struct ProbeVerdict {
  enum Kind { kSound, kRefused, kDamaged };
  Kind kind = kSound;
  std::string why;  // for kRefused and kDamaged: what is wrong, with its place
};

struct ProbeOptions {
  // The probe program; empty: koa-dvdprobe found beside this code (FindDiscProbe).
  std::string program;
  // How long the probe may take; a probe that has not finished by then is ended.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Reads the tables of the DVD at `path` (a folder, the VIDEO_TS folder, an image or a drive) in a
// probe process and returns its verdict. A probe that cannot be found or started is a refusal with
// the reason. A sound verdict is kept for the files as they stood when the probe began (identity,
// size and times of the folder and of each DVD file, or of the image): a later call for a source
// unchanged since returns it without a probe. Nothing is kept for a drive, or for a file changed
// within the two seconds before the probe.
ProbeVerdict ProbeDisc(const std::string& path, const ProbeOptions& options = {});

// ProbeDisc, for callers that go on only with a sound disc: throws DiscError with the probe's
// reason, "the DVD is damaged: " and the reason for a damaged disc.
void ProbeDiscOrThrow(const std::string& path, const ProbeOptions& options = {});

// The probe program beside this code: in the folder of the library or program that holds it, its
// "../bin" (build tree) or "../lib/koadisctwin" (installed); empty when there is none.
std::string FindDiscProbe();

// The probe process's work (koa-dvdprobe's main): reads the tables of the DVD at `path`, writing
// its steps and its verdict to descriptor `out`. Returns the exit status.
int RunDiscProbe(const std::string& path, int out);

}  // namespace koa::engine
