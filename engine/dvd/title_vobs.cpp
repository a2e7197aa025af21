/*
 * Writes a title set's title VOBs as one byte stream cut into files of splitBytes_ bytes each,
 * opening VTS_xx_1.VOB, _2 and so on as Write crosses each split. TruncateTo and Discard undo all
 * or part of a pass. Names they cannot remove go into leftOver_, and leave it again when a later
 * Write reopens them. Close removes whatever is still left.
 */
#include "engine/dvd/title_vobs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/dvd/pack.h"

namespace koa::engine {

TitleVobs::TitleVobs(JobControl& job, const OutputFolder& videoTs, int vts, uint32_t splitSectors)
    : job_(job), videoTs_(videoTs), vts_(vts), splitBytes_(uint64_t{splitSectors} * kSectorSize) {}

void TitleVobs::Write(const uint8_t* data, size_t n) {
  size_t at = 0;
  while (at < n) {
    // With a split of 1000 bytes and written_ at 2500, the bytes go to file index 2 (the third
    // file), which has 500 bytes of room.
    const uint64_t fileIndex = written_ / splitBytes_;
    while (files_.size() <= fileIndex) {
      names_.push_back(SetName(vts_, std::to_string(files_.size() + 1) + ".VOB"));
      files_.push_back(std::make_unique<OutputFile>(videoTs_ / names_.back(), OutputFile::Mode::kReadWrite));
      leftOver_.erase(names_.back());  // truncated: written over from its start
    }
    const uint64_t room = splitBytes_ - written_ % splitBytes_;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n - at));
    job_.WriteAll(files_[fileIndex]->Get(), data + at, take);
    at += take;
    written_ += take;
  }
}

void TitleVobs::TruncateTo(uint64_t bytes) {
  if (bytes >= written_) return;
  if (bytes == 0) {
    Discard();
    return;
  }
  // The file that holds the last byte kept is cut there; the ones after it go.
  const size_t keep = static_cast<size_t>((bytes - 1) / splitBytes_) + 1;
  while (files_.size() > keep) {
    files_.pop_back();
    if (!job_.RemoveOutput(videoTs_ / names_.back())) leftOver_.insert(names_.back());
    names_.pop_back();
  }
  const uint64_t inLast = bytes - uint64_t{keep - 1} * splitBytes_;
  const int fd = files_.back()->Get();
  // The seek puts the descriptor at the cut, so the next Write continues from there and not from
  // the old end.
  if (ftruncate(fd, static_cast<off_t>(inLast)) != 0 || lseek(fd, static_cast<off_t>(inLast), SEEK_SET) < 0) {
    const int error = errno;
    throw OutputError("cannot cut " + (videoTs_ / names_.back()).Shown() + " back: " + std::strerror(error));
  }
  written_ = bytes;
}

void TitleVobs::Discard() {
  // Closed without a check: their bytes are not wanted.
  files_.clear();
  for (const std::string& name : names_)
    if (!job_.RemoveOutput(videoTs_ / name)) leftOver_.insert(name);
  names_.clear();
  written_ = 0;
}

void TitleVobs::Close() {
  for (auto& f : files_) job_.CloseOutput(*f);
  // The name is erased only after it is removed, so when removal throws, it stays in leftOver_.
  for (auto it = leftOver_.begin(); it != leftOver_.end(); it = leftOver_.erase(it))
    if (!job_.RemoveOutput(videoTs_ / *it)) {
      const int error = errno;
      throw OutputError("cannot remove " + (videoTs_ / *it).Shown() +
                        ", left from a pass that was thrown away: " + std::strerror(error));
    }
}

}  // namespace koa::engine
