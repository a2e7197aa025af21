// Helpers for the requantiser tests: running programs (argument vectors, no shell), files, and a
// corpus of small MPEG-1/MPEG-2 streams made at test time with ffmpeg and mpeg2enc, plus two
// field-picture streams kept in tests/data (no encoder installed here writes field pictures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace koa::requant::test {

struct RunResult {
  int status = -1;  // exit status, -1 when the program could not run or was killed
  std::string err;  // what it wrote to stderr
  std::string out;  // what it wrote to stdout
};

// Runs argv[0] (looked up in PATH) with stdin from stdinPath when given.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdinPath = "");

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
bool Exists(const std::string& path);

// A folder under the build tree shared by the test processes.
std::string CorpusDir();
// Path of the corpus stream `name`, made on first use (safe when several processes race).
std::string Stream(const std::string& name);
// A scratch path unique to this process.
std::string Scratch(const std::string& name);

// Every stream of the corpus with a short description.
struct CorpusEntry {
  const char* name;
  const char* what;
};
const std::vector<CorpusEntry>& Corpus();

// A stream's name as a test parameter name (letters and digits, the rest '_').
std::string ParamName(const std::string& stream);

// True when the stream holds a field picture (picture_structure 1 or 2).
bool HasFieldPictures(const std::vector<uint8_t>& stream);

// ffmpeg decodes `path` with explosive error detection. Returns the decoder's complaints (empty
// when clean) and the number of frames through *frames.
std::string DecodeErrors(const std::string& path, int* frames);
// Luma PSNR of `test` against `reference` (both decoded by ffmpeg); 100 when identical.
double LumaPsnr(const std::string& reference, const std::string& test);
// Luma mean squared error of every frame of `test` against `reference`, in display order.
std::vector<double> LumaMsePerFrame(const std::string& reference, const std::string& test);
// MD5 of every decoded frame.
std::vector<std::string> FrameHashes(const std::string& path);

// Whole-stream requantisation through CSlice with whole-stream samples or the given splits.
std::vector<uint8_t> Requantise(const std::vector<uint8_t>& in, int level, bool feedFullFrames,
                                const std::vector<size_t>& sampleSizes = {});

}  // namespace koa::requant::test
