// The TIFF directories of a camera-raw file, for the camera-raw decoder's tag interface: the chain of
// main directories, their sub-directories, the EXIF directory and the maker note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace koa::outside::picture {

struct TiffDirectory {
  int32_t kind;    // 0 main directory, 0x8769 EXIF directory, 0x927C maker note
  int32_t offset;  // from the start of the file
  int32_t base;    // what offsets inside it count from, beyond the file start
};

// Lists the directories of a file's bytes, at most 64, each once; only the header, the directories
// and the values they point to are touched, so a mapped file is read only there. False, with nothing
// listed, for a file that is not TIFF-based camera raw (plain TIFF files are not camera raw: a raw
// file has a magic of its own, Canon's "CR" after the header, a DNG version or a maker note). `mark`
// receives 0x4949 or 0x4D4D for a TIFF structure of either byte order.
bool ListTiffDirectories(const uint8_t* file, size_t size, std::vector<TiffDirectory>* out, int32_t* mark);

}  // namespace koa::outside::picture
