// The kinds of disc the writer tells apart: its type codes (discType), the name each goes by, and
// whether and how the writer writes it; and the states a disc is in (cdState). This is the one table of disc
// kinds: the main window names the target disc and judges it from here, and the copy job takes the disc's
// capacity from here.
//
// A kind is written when libburn writes its MMC profile: CD-R and CD-RW, DVD-R, DVD-RW, DVD-RAM,
// DVD+R, DVD+RW, DVD±R DL, BD-R (sequential) and BD-RE. libburn does not write DVD+RW DL (profile
// 0x2a), so that kind is known by name and never written. A double-layer BD reports the profile of
// its single-layer kind with its own capacity; the two BD double-layer codes are kept for callers
// that pass them and are judged as their kinds would be.
#pragma once

#include <cstdint>

namespace koa::writer {

// Disc type codes (one bit per disc family; 99 a disc the drive cannot name).
enum : int {
  kDiscNone = 0,
  kDiscCdRom = 2,
  kDiscCdR = 4,
  kDiscCdRw = 8,
  kDiscDvdRom = 16,
  kDiscDvdRam = 32,
  kDiscDvdPlusR = 64,
  kDiscDvdPlusRw = 128,
  kDiscDvdR = 256,
  kDiscDvdRw = 512,
  kDiscDvdDl = 1024,
  kDiscBdRom = 2048,
  kDiscBdR = 4096,
  kDiscBdRe = 8192,
  kDiscBdRDl = 16384,
  kDiscBdReDl = 32768,
  kDiscDvdPlusRwDl = 65536,
  kDiscUnknown = 99,
};

// Disc states (cdState).
enum : int {
  kStateBlank = 0,
  kStateAppendable = 1,
  kStateFull = 2,
  kStateUnformatted = 3,  // blank, to be formatted by the write
  kStateUnusable = 4,
};

// What a disc's capacity is reckoned by; None: the kind is never written.
enum class DiscFamily : std::uint8_t { None, Cd, Dvd, Bd };

struct DiscKind {
  int type;
  // The name shown for the kind; empty for "no disc" and "unknown", which the caller words itself.
  const char* name;
  DiscFamily family;
  bool writeOnce;  // a disc that holds data cannot be erased
  bool doubleLayer;
  // The smallest disc of the kind in MB (1,048,576 bytes): its capacity when the disc does not say.
  int smallestMB;
};

// clang-format off
inline constexpr DiscKind kDiscKinds[] = {
    {kDiscNone,        "",                    DiscFamily::None, false, false, 0},
    {kDiscCdRom,       "CD-ROM",              DiscFamily::None, false, false, 0},
    {kDiscCdR,         "CD-R",                DiscFamily::Cd,   true,  false, 702},    // 80 min
    {kDiscCdRw,        "CD-RW",               DiscFamily::Cd,   false, false, 702},
    {kDiscDvdRom,      "DVD-ROM",             DiscFamily::None, false, false, 0},
    {kDiscDvdRam,      "DVD-RAM",             DiscFamily::Dvd,  false, false, 4482},
    {kDiscDvdPlusR,    "DVD+R",               DiscFamily::Dvd,  true,  false, 4482},   // 2,295,104 sectors
    {kDiscUnknown,     "",                    DiscFamily::None, false, false, 0},
    {kDiscDvdPlusRw,   "DVD+RW",              DiscFamily::Dvd,  false, false, 4482},
    {kDiscDvdR,        "DVD-R",               DiscFamily::Dvd,  true,  false, 4482},
    {kDiscDvdRw,       "DVD-RW",              DiscFamily::Dvd,  false, false, 4482},
    {kDiscDvdDl,       "DVD Double Layer",    DiscFamily::Dvd,  true,  true,  8148},   // 4,171,712 sectors
    {kDiscBdRom,       "BD-ROM",              DiscFamily::None, false, false, 0},
    {kDiscBdR,         "BD-R",                DiscFamily::Bd,   true,  false, 23866},  // 12,219,392 sectors
    {kDiscBdRe,        "BD-RE",               DiscFamily::Bd,   false, false, 23866},
    {kDiscBdRDl,       "BD DoubleLayer-R",    DiscFamily::Bd,   true,  true,  47732},  // 24,438,784 sectors
    {kDiscBdReDl,      "BD DoubleLayer-RE",   DiscFamily::Bd,   false, true,  47732},
    {kDiscDvdPlusRwDl, "DVD+RW Double Layer", DiscFamily::None, false, true,  0},
};
// clang-format on

// The kind of a type code; none for a code the writer does not give.
constexpr const DiscKind* DiscKindOf(int type) {
  for (const DiscKind& k : kDiscKinds)
    if (k.type == type) return &k;
  return nullptr;
}

constexpr bool IsWritable(const DiscKind& kind) {
  return kind.family != DiscFamily::None;
}

}  // namespace koa::writer
