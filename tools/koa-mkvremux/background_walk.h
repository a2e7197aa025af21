// The library's damage walk on a thread of its own, started when the caller says: after the
// libraries the process loads are in, since each page-protection change of a library being loaded
// while a second thread runs costs a round of TLB flushes on the other processors. A report asked for
// before the start is made there and then.
#pragma once

#include <future>
#include <utility>
#include <vector>

#include "mkvstore/reader/damage_walk.h"

namespace koa::tools {

class BackgroundWalk {
 public:
  BackgroundWalk(const char* path, std::vector<koa::mkv::WalkTrack> tracks)
      : path_(path), tracks_(std::move(tracks)) {}
  void Start() {
    if (!report_.valid()) report_ = std::async(std::launch::async, Walk, path_, tracks_).share();
  }
  const koa::mkv::WalkReport& Get() {
    if (!report_.valid()) report_ = std::async(std::launch::deferred, Walk, path_, tracks_).share();
    return report_.get();
  }

 private:
  static koa::mkv::WalkReport Walk(const char* path, std::vector<koa::mkv::WalkTrack> tracks) {
    return koa::mkv::WalkFile(path, std::move(tracks));
  }
  const char* path_;
  std::vector<koa::mkv::WalkTrack> tracks_;
  std::shared_future<koa::mkv::WalkReport> report_;
};

}  // namespace koa::tools
