// A title set's title VOBs as the squeeze writes them: split into files of a fixed number of
// sectors, written in order as the units are finished; a pass that is thrown away is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/dvd/dvd_files.h"
#include "engine/dvd/job_control.h"
#include "engine/dvd/squeeze.h"

namespace koa::engine {

class TitleVobs {
 public:
  // The files are made in videoTs, which outlives this.
  TitleVobs(JobControl& job, const OutputFolder& videoTs, int vts, uint32_t splitSectors = kVobSplitSectors);

  // Appends bytes at the end, opening the next file at each split.
  void Write(const uint8_t* data, size_t n);
  // The descriptor of file `index` (0 for VTS_xx_1.VOB) of the pass being written; -1 past the last.
  int File(size_t index) const { return index < files_.size() ? files_[index]->Get() : -1; }

  // Bytes written so far.
  uint64_t Written() const { return written_; }
  // Cuts what was written back to its first `bytes` (a sector multiple), for the end of a pass
  // that runs again; the files after the one that ends there are removed.
  void TruncateTo(uint64_t bytes);

  // Removes what was written, for a pass that runs again. A file that cannot be removed is
  // written over when the next pass comes to it, or removed by Close.
  void Discard();
  // Closes the files of the last pass, checked. A file of a pass thrown away that the last pass
  // did not write over is removed now; when it cannot be, the copy would hold a stray piece of
  // title, and Close throws OutputError naming it. Throws what JobControl::CloseOutput throws.
  void Close();

 private:
  JobControl& job_;
  const OutputFolder& videoTs_;
  int vts_;
  uint64_t splitBytes_;
  std::vector<std::unique_ptr<OutputFile>> files_;
  std::vector<std::string> names_;
  std::set<std::string> leftOver_;  // files of passes thrown away that are still there, by name
  uint64_t written_ = 0;
};

}  // namespace koa::engine
