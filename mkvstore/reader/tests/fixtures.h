// Test fixtures made at test time with ffmpeg and mkvmerge, and helpers to read them with the engine.
#pragma once

#include <ebml/StdIOCallback.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mkvstore/reader/matroska_file.h"
#include "mkvstore/reader/matroska_reader.h"

namespace koa::mkv::test {

// Runs a program with an argument vector (no shell); returns its exit status, stdout in *out.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

// A folder for fixtures under the build tree (made once).
const std::string& FixtureDir();

// Builds `name` in the fixture folder with the given commands (each writes the file named "@OUT"),
// once per test run; returns its path. Fails the test when a command fails.
std::string MakeFixture(const std::string& name, const std::vector<std::vector<std::string>>& commands);
// Writes a text file into the fixture folder.
std::string WriteTextFile(const std::string& name, const std::string& text);

struct OpenedFile {
  std::unique_ptr<libebml::StdIOCallback> file;
  OpenedSegment segment;
  std::unique_ptr<CMatroskaReader> reader;
};
// Opens a file with the engine; null reader when it is not a Matroska/WebM file.
OpenedFile OpenWithEngine(const std::string& path, SubtitleHost* host = nullptr, const Bytes& table = {});

struct Packet {
  int64_t time_ms = 0;
  bool key = false;
  size_t size = 0;
  uint32_t crc = 0;
};
// ffprobe's packets of one stream, in file order.
std::vector<Packet> ProbePackets(const std::string& path, int stream);
// Every frame a track reader gives out, as raw frame bytes.
std::vector<Bytes> ReadAllFrames(BlockReadHelper& reader, std::vector<Packet>* packets = nullptr);
uint32_t Crc32(const uint8_t* p, size_t n);

}  // namespace koa::mkv::test
