// Shared by the Matroska object's tests: the servers registered in a private registry, fixture files
// made once with ffmpeg and mkvmerge, and running programs for their output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkvstore/com/matroska_interfaces.h"
#include "platform/com/com.h"

namespace koa::mkvtest {

std::string BuildDir();
// Registers KoaOutside and KoaMkvStore once per process into a registry folder of its own.
void RegisterServers();
// Runs a program (argument vector, no shell); its standard output goes to `out` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);
// A fixture made on first use by the commands; "OUT" in an argument stands for the file. The file is
// written under a temporary name and renamed into place, so parallel tests share it safely.
std::string Fixture(const std::string& name, const std::vector<std::vector<std::string>>& commands);
// Writes a small text file next to the fixtures and returns its path.
std::string TextFile(const std::string& name, const std::string& text);

// The fixtures the tests share.
std::string H264Pcm();       // 4 s, 160x120, 25 fps, key frame every 25; PCM 44.1 kHz stereo 16-bit
std::string SeekFile();      // 10 s, MPEG-4, 25 fps, key frame every 25, 100 clusters; PCM 48 kHz mono
std::string WebmFile();      // VP8 and Vorbis
std::string SrtFile();       // H.264 and an SRT track with markup characters in its text
std::string ChapterFile();   // three chapters
std::string DelayedAudio();  // audio starting at 500 ms
std::string GermanAudio();   // audio language "ger"

// The elements of a Matroska file, found by walking their size fields (damage tests edit their bytes).
struct Ebml {
  const std::string& b;
  uint64_t Vint(size_t at, size_t& length, bool strip = true) const {
    length = 1;
    while (length < 8 && !(static_cast<uint8_t>(b[at]) & (0x80 >> (length - 1)))) ++length;
    uint64_t v = static_cast<uint8_t>(b[at]) & (strip ? (0xFF >> length) : 0xFF);
    for (size_t i = 1; i < length; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  }
  struct Element {
    size_t at, data, end;
    uint64_t id;
  };
  Element At(size_t at) const {
    size_t n = 0, m = 0;
    const uint64_t id = Vint(at, n, false);
    const uint64_t size = Vint(at + n, m);
    return {at, at + n + m, at + n + m + static_cast<size_t>(size), id};
  }
  std::vector<Element> Children(const Element& parent) const {
    std::vector<Element> out;
    for (size_t at = parent.data; at < parent.end && at < b.size();) {
      out.push_back(At(at));
      at = out.back().end;
    }
    return out;
  }
};

// How much of a signal is one tone: its RMS and the share of its power at `frequency` (Goertzel over
// every `stride`-th sample). A clean sine gives a share near 1, silence an RMS of 0.
struct Tone {
  double rms = 0, share = 0;
};
Tone MeasureTone(const int16_t* samples, size_t count, size_t stride, double rate, double frequency);
// The first audio track of a file decoded by ffmpeg to mono 16-bit samples at `rate`.
std::vector<int16_t> DecodedAudio(const std::string& file, int rate = 48000);
// Peak signal-to-noise ratio in dB of two pictures of equal size (the B, G and R bytes of BGRA).
double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels);

com::ComPtr<IMatroskaFile4> NewFile();
HRESULT Open(IMatroskaFile4* f, const std::string& path);

}  // namespace koa::mkvtest
