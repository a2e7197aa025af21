#include "engine/dvd/vobu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/dvd/pack.h"
#include "requant/slice/start_code.h"

namespace koa::engine {
namespace {

struct Sample {
  size_t start = 0, end = 0;  // in the unit's video bytes
  int64_t pictureCode = -1;   // offset of the picture start code, -1 none
  int type = 0;               // picture_coding_type
  int structure = 3;          // picture_structure
  bool hasPts = false, hasDts = false;
  uint64_t pts = 0, dts = 0;
  size_t firstPack = 0;  // index among the video packs where the sample began
};

// Offsets where a new picture's sample begins: the first start code after slice data that is
// not a sequence end code.
std::vector<Sample> SplitPictures(const std::vector<uint8_t>& es) {
  std::vector<Sample> out;
  const uint8_t* d = es.data();
  const size_t n = es.size();
  Sample cur;
  bool inSlices = false;
  for (size_t i = 0; i + 3 < n; ++i) {
    // The next start code whose code byte is there too.
    const uint8_t* hit = requant::FindStartCode(d + i, d + n - 1);
    if (hit == d + n - 1) break;
    i = static_cast<size_t>(hit - d);
    const uint8_t code = d[i + 3];
    if (code >= 0x01 && code <= 0xAF) {
      inSlices = true;
    } else if (inSlices && code != 0xB7) {
      cur.end = i;
      out.push_back(cur);
      cur = Sample{};
      cur.start = i;
      inSlices = false;
    }
    if (code == 0x00 && cur.pictureCode < 0) {
      cur.pictureCode = static_cast<int64_t>(i);
      if (i + 5 < n) cur.type = (d[i + 5] >> 3) & 7;
    } else if (code == 0xB5 && i + 6 < n && (d[i + 4] >> 4) == 8 && cur.pictureCode >= 0) {
      cur.structure = d[i + 6] & 3;
    }
    i += 3;
  }
  cur.end = n;
  if (cur.end > cur.start) out.push_back(cur);
  return out;
}

// A pack header's SCR (27 MHz units).
void PutScr(uint8_t* p, uint64_t scr) {
  const uint64_t base = scr / 300, ext = scr % 300;
  p[4] = static_cast<uint8_t>(0x40 | ((base >> 27) & 0x38) | 0x04 | ((base >> 28) & 3));
  p[5] = static_cast<uint8_t>(base >> 20);
  p[6] = static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
  p[7] = static_cast<uint8_t>(base >> 5);
  p[8] = static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 3));
  p[9] = static_cast<uint8_t>((ext << 1) | 1);
}

void PutTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts) {
  p[0] = static_cast<uint8_t>(prefix << 4 | ((ts >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 1);
}

// Writes a video pack: the original pack header, one PES with `n` bytes and the timestamps, padding
// to 2048 bytes.
void BuildVideoPack(uint8_t* out, const uint8_t* orig, const PesInfo& origPes, const uint8_t* data, size_t n,
                    const Sample* timed) {
  std::memcpy(out, orig, 13);
  out[13] = orig[13] & 0xF8;  // no pack stuffing
  uint8_t* pes = out + 14;
  const size_t tsBytes = timed ? (timed->hasDts ? 10 : 5) : 0;
  size_t header = 9 + tsBytes;
  size_t rest = kSectorSize - 14 - header - n;
  const size_t stuffing = rest < 6 ? rest : 0;  // too small for a padding packet: header stuffing
  header += stuffing;
  rest -= stuffing;
  pes[0] = 0;
  pes[1] = 0;
  pes[2] = 1;
  pes[3] = origPes.streamId;
  PutBe16(pes + 4, static_cast<uint16_t>(header - 6 + n));
  pes[6] = orig[origPes.offset + 6] & 0xCF;  // never scrambled; keep the other flags
  pes[7] = timed ? (timed->hasDts ? 0xC0 : 0x80) : 0;
  pes[8] = static_cast<uint8_t>(header - 9);
  if (timed) {
    PutTimestamp(pes + 9, timed->hasDts ? 3 : 2, timed->pts);
    if (timed->hasDts) PutTimestamp(pes + 14, 1, timed->dts);
  }
  std::memset(pes + 9 + tsBytes, 0xFF, stuffing);
  std::memcpy(pes + header, data, n);
  uint8_t* pad = pes + header + n;
  if (rest) {
    pad[0] = 0;
    pad[1] = 0;
    pad[2] = 1;
    pad[3] = 0xBE;
    PutBe16(pad + 4, static_cast<uint16_t>(rest - 6));
    std::memset(pad + 6, 0xFF, rest - 6);
  }
}

}  // namespace

void MakePaddingPack(uint8_t* p, uint64_t scr, uint32_t muxRate) {
  std::memset(p, 0, kSectorSize);
  p[2] = 1;
  p[3] = 0xBA;
  PutScr(p, scr);
  p[10] = static_cast<uint8_t>(muxRate >> 14);
  p[11] = static_cast<uint8_t>(muxRate >> 6);
  p[12] = static_cast<uint8_t>((muxRate << 2) | 3);
  p[13] = 0xF8;
  p[16] = 1;
  p[17] = 0xBE;
  PutBe16(p + 18, static_cast<uint16_t>(kSectorSize - 20));
  std::memset(p + 20, 0xFF, kSectorSize - 20);
}

namespace {

// Which bytes of the new video go into a video pack, and the picture whose time stamps its PES
// header carries.
struct Fill {
  size_t from = 0, n = 0;
  const Sample* timed = nullptr;
};

// The working state of one unit's rewrite. The buffers that grow with the unit are kept per
// thread: a copy rewrites thousands of units, and fresh buffers for each would cost a page fault
// for every page they touch.
struct UnitWork {
  UnitWork(const uint8_t* unit, size_t count, std::vector<PackInfo>& packInfo, std::vector<uint8_t>& video,
           std::vector<std::vector<uint8_t>>& pictures, std::vector<uint8_t>& newVideo)
      : in(unit), sectors(count), info(packInfo), es(video), squeezed(pictures), newEs(newVideo) {}
  const uint8_t* in;
  size_t sectors;
  std::vector<PackInfo>& info;  // per pack of the unit
  // The video bytes and where each video pack's payload lies in them.
  std::vector<size_t> video;    // pack indexes
  std::vector<size_t> esStart;  // per video pack
  std::vector<uint8_t>& es;
  // The new video, when there is one: its pictures (squeezed, or the still), where each begins in
  // it, and all of it in one piece (newEs) with the share of it each video pack takes (fills).
  std::vector<Sample> samples;
  std::vector<std::vector<uint8_t>>& squeezed;  // sized by whichever path makes new video
  std::vector<size_t> newStart;
  std::vector<Fill> fills;
  std::vector<uint8_t>& newEs;
  bool useNew = false;
  std::vector<int64_t> videoPackNew;  // per video pack: its index in the new unit, -1 none
};

// Reads the unit's packs and gathers its video.
void GatherVideo(UnitWork& w) {
  w.info.assign(w.sectors, PackInfo{});
  for (size_t i = 0; i < w.sectors; ++i) w.info[i] = ParsePack(w.in + i * kSectorSize);
  if (w.info[0].kind != PackKind::kNav) throw std::runtime_error("unit without a NAV pack");
  w.es.clear();
  for (size_t i = 0; i < w.sectors; ++i) {
    if (w.info[i].kind != PackKind::kVideo) continue;
    const PesInfo& pes = w.info[i].first;
    w.video.push_back(i);
    w.esStart.push_back(w.es.size());
    w.es.insert(w.es.end(), w.in + i * kSectorSize + pes.payloadOffset,
                w.in + i * kSectorSize + pes.payloadOffset + pes.payloadLength);
  }
}

// Timestamps belong to the first picture whose start code begins in the stamped packet.
void StampPictures(UnitWork& w) {
  for (size_t j = 0; j < w.video.size(); ++j) {
    const PesInfo& pes = w.info[w.video[j]].first;
    if (!pes.hasPts) continue;
    const size_t from = w.esStart[j], to = from + pes.payloadLength;
    for (Sample& s : w.samples)
      if (s.pictureCode >= static_cast<int64_t>(from) && s.pictureCode < static_cast<int64_t>(to)) {
        s.hasPts = true;
        s.pts = pes.pts;
        s.hasDts = pes.hasDts;
        s.dts = pes.dts;
        break;
      }
  }
}

// Squeezes the unit's pictures one by one (a picture the squeezer gives back nothing for keeps
// its bytes); the new video is used when it came out smaller.
void SqueezePictures(UnitWork& w, const PictureSqueezer& squeezer) {
  w.samples = SplitPictures(w.es);
  auto packOf = [&](size_t offset) {
    return static_cast<size_t>(std::upper_bound(w.esStart.begin(), w.esStart.end(), offset) -
                               w.esStart.begin()) -
           1;
  };
  for (Sample& s : w.samples) s.firstPack = packOf(s.start);
  StampPictures(w);
  size_t total = 0;
  w.squeezed.resize(w.samples.size());
  for (size_t k = 0; k < w.samples.size(); ++k) {
    const Sample& s = w.samples[k];
    std::vector<uint8_t>& out = w.squeezed[k];
    if (!squeezer(w.es.data() + s.start, s.end - s.start, s.type, &out) || out.empty())
      out.assign(w.es.begin() + static_cast<std::ptrdiff_t>(s.start),
                 w.es.begin() + static_cast<std::ptrdiff_t>(s.end));
    w.newStart.push_back(total);
    total += out.size();
  }
  w.useNew = total < w.es.size();
}

// Where the picture start code (00 00 01 00) lies in a picture's bytes; their size when nowhere.
size_t PictureStart(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 4) return bytes.size();
  const uint8_t* d = bytes.data();
  const uint8_t* last = d + bytes.size() - 1;  // a start code's code byte lies before it
  for (const uint8_t* p = requant::FindStartCode(d, last); p != last; p = requant::FindStartCode(p + 1, last))
    if (p[3] == 0x00) return static_cast<size_t>(p - d);
  return bytes.size();
}

// For sizes only: each squeezed picture cut to the size it stands for (its headers up to the
// picture start code kept), and the pictures' places anew.
void CutPictures(UnitWork& w, const std::function<size_t(size_t)>& saving) {
  size_t total = 0;
  for (size_t k = 0; k < w.squeezed.size(); ++k) {
    std::vector<uint8_t>& out = w.squeezed[k];
    const size_t keep = std::min(out.size(), PictureStart(out) + 8);
    out.resize(std::max(keep, out.size() - std::min(out.size(), saving(k))));
    w.newStart[k] = total;
    total += out.size();
  }
  w.useNew = total < w.es.size();
}

// The new video of a stub: the first picture alone, ended by a sequence end code.
void MakeStill(UnitWork& w) {
  w.samples = SplitPictures(w.es);
  for (Sample& s : w.samples) s.firstPack = 0;
  w.samples.resize(1);
  StampPictures(w);
  const Sample& still = w.samples[0];
  w.squeezed.assign(1, std::vector<uint8_t>(w.es.begin() + static_cast<std::ptrdiff_t>(still.start),
                                            w.es.begin() + static_cast<std::ptrdiff_t>(still.end)));
  static const uint8_t kEnd[4] = {0, 0, 1, 0xB7};
  w.squeezed[0].insert(w.squeezed[0].end(), kEnd, kEnd + 4);
  w.newStart.assign(1, 0);
  w.useNew = true;
}

// Shares the new video out over the unit's video packs, a picture never earlier than one pack
// before where it began, and a stamped picture's start code in the pack whose header carries its
// stamps. Returns false when it does not fit the packs it may go in.
bool FillVideoPacks(UnitWork& w) {
  const std::vector<Sample>& samples = w.samples;
  const std::vector<size_t>& newStart = w.newStart;
  const size_t newSize = newStart.empty() ? 0 : newStart.back() + w.squeezed[newStart.size() - 1].size();
  std::vector<int64_t> newCode(samples.size(), -1);
  for (size_t k = 0; k < samples.size(); ++k)
    if (const size_t at = PictureStart(w.squeezed[k]); at < w.squeezed[k].size())
      newCode[k] = static_cast<int64_t>(newStart[k] + at);
  size_t c = 0, k = 0;
  for (size_t j = 0; j < w.video.size() && c < newSize; ++j) {
    // Bytes of samples that began at or before this pack.
    size_t limitSample = k;
    while (limitSample < samples.size() && samples[limitSample].firstPack <= j) ++limitSample;
    const size_t limit = limitSample < samples.size() ? newStart[limitSample] : newSize;
    if (limit <= c) continue;
    size_t cap = kSectorSize - 14 - 9;
    size_t n = std::min(cap, limit - c);
    // The room left in the last pack of a picture goes to the next picture rather than to
    // padding: its bytes then come at most one pack earlier than they did.
    if (n > 0 && n < cap && limit < newSize) n = std::min(cap, newSize - c);
    // The first picture start code in range, and whether it carries timestamps.
    const Sample* timed = nullptr;
    bool seen = false;  // a picture start code already lies in this pack
    for (size_t q = k; q < samples.size() && newCode[q] >= 0 && static_cast<size_t>(newCode[q]) < c + n;
         ++q) {
      if (static_cast<size_t>(newCode[q]) < c) continue;
      const bool first = !seen;
      seen = true;
      if (samples[q].hasPts) {
        if (first) {
          const size_t capTs = cap - (samples[q].hasDts ? 10 : 5);
          if (static_cast<size_t>(newCode[q]) < c + std::min(capTs, n)) {
            timed = &samples[q];
            n = std::min(n, capTs);
            continue;
          }
        }
        n = static_cast<size_t>(newCode[q]) - c;  // the stamped picture starts the next pack
        break;
      }
    }
    if (n == 0) continue;
    w.fills[j] = {c, n, timed};
    c += n;
    while (k < samples.size() && k + 1 < samples.size() && newStart[k + 1] <= c) ++k;
  }
  return c >= newSize;
}

// Writes the new unit: video packs rebuilt from the fills (or copied), dropped audio and (in a
// stub) all but the NAV pack and the still left out, the rest copied.
void WritePacks(UnitWork& w, const VobuOptions& options, VobuResult& r) {
  const bool write = !options.sizesOnly;
  r.packMap.assign(w.sectors, -1);
  if (write) r.packs.reserve(w.sectors * kSectorSize);
  if (write && w.useNew)
    for (auto& s : w.squeezed) w.newEs.insert(w.newEs.end(), s.begin(), s.end());
  w.videoPackNew.assign(w.video.size(), -1);
  size_t vj = 0;
  size_t& count = r.count;
  auto copy = [&](const uint8_t* p) {
    if (write) r.packs.insert(r.packs.end(), p, p + kSectorSize);
    return static_cast<int32_t>(count++);
  };
  for (size_t i = 0; i < w.sectors; ++i) {
    const uint8_t* p = w.in + i * kSectorSize;
    const PackInfo& pi = w.info[i];
    if (pi.kind == PackKind::kVideo) {
      const size_t j = vj++;
      if (!w.useNew) {
        r.packMap[i] = copy(p);
        w.videoPackNew[j] = r.packMap[i];
        continue;
      }
      if (w.fills[j].n == 0) continue;
      if (write) {
        const size_t at = r.packs.size();
        r.packs.resize(at + kSectorSize);
        BuildVideoPack(r.packs.data() + at, p, pi.first, w.newEs.data() + w.fills[j].from, w.fills[j].n,
                       w.fills[j].timed);
      }
      w.videoPackNew[j] = static_cast<int64_t>(count++);
      r.packMap[i] = static_cast<int32_t>(w.videoPackNew[j]);
      continue;
    }
    if (pi.kind == PackKind::kAudio && options.dropAudio.test(pi.audioId)) continue;
    if (options.stub && i > 0) continue;  // a stub holds its NAV pack and the still only
    r.packMap[i] = copy(p);
  }
  for (size_t j = 0; j < w.video.size(); ++j)
    if (w.videoPackNew[j] >= 0) r.videoOut += kSectorSize;
}

// A stub's NAV pack: it ends at the still, leads nowhere else and lasts one picture.
void MakeStubNav(uint8_t* navPack, size_t count, uint32_t frameTicks) {
  PutBe32(navPack + nav::kDsiRefEa, static_cast<uint32_t>(count - 1));
  PutBe32(navPack + nav::kDsiRefEa + 4, 0);
  PutBe32(navPack + nav::kDsiRefEa + 8, 0);
  for (int i = 0; i < 42; ++i)
    PutBe32(navPack + nav::kDsiSri + 4 * i, 0x3FFFFFFF);  // nothing before or after
  std::memset(navPack + nav::kDsiASync, 0, 16);
  std::memset(navPack + nav::kDsiSpSync, 0, 128);
  const uint32_t start = Be32(navPack + nav::kPciStartPtm);
  PutBe32(navPack + nav::kPciEndPtm, start + frameTicks);
}

// The pack of the new unit that holds the end of the n-th reference picture (old: its pack in
// the input unit).
uint32_t ReferenceEnd(const UnitWork& w, const VobuResult& r, int n, uint32_t old) {
  if (!w.useNew) {
    // Unchanged video: the same pack, or the nearest one kept before it.
    for (int64_t i = std::min<int64_t>(old, static_cast<int64_t>(w.sectors) - 1); i >= 0; --i)
      if (r.packMap[static_cast<size_t>(i)] >= 0)
        return static_cast<uint32_t>(r.packMap[static_cast<size_t>(i)]);
    return 0;
  }
  // The n-th reference frame (field pairs count once) of the new video.
  const std::vector<Sample>& samples = w.samples;
  int seen = 0;
  size_t endByte = 0;
  bool found = false;
  for (size_t k = 0; k < samples.size() && !found; ++k) {
    if (samples[k].type != 1 && samples[k].type != 2) continue;
    const bool firstField = samples[k].structure != 3 && k + 1 < samples.size() &&
                            samples[k + 1].structure != 3 &&
                            (samples[k + 1].type == 1 || samples[k + 1].type == 2);
    size_t last = k;
    if (firstField) last = k + 1;
    if (seen == n) {
      endByte = w.newStart[last] + w.squeezed[last].size() - 1;
      found = true;
    }
    ++seen;
    k = last;
  }
  if (!found) endByte = w.newEs.empty() ? 0 : w.newEs.size() - 1;
  uint32_t now = 0;
  for (size_t j = 0; j < w.video.size(); ++j)
    if (w.fills[j].n && endByte >= w.fills[j].from && endByte < w.fills[j].from + w.fills[j].n)
      now = static_cast<uint32_t>(w.videoPackNew[j]);
  return now;
}

}  // namespace

VobuResult RewriteVobu(const uint8_t* in, size_t sectors, const VobuOptions& options,
                       const PictureSqueezer& squeezer) {
  if (sectors == 0) throw std::runtime_error("empty unit");
  thread_local std::vector<PackInfo> info;
  thread_local std::vector<uint8_t> es, newEs;
  thread_local std::vector<std::vector<uint8_t>> squeezed;
  UnitWork w(in, sectors, info, es, squeezed, newEs);
  GatherVideo(w);

  VobuResult r;
  r.videoIn = w.video.size() * kSectorSize;
  if (options.squeeze && !es.empty() && squeezer) {
    SqueezePictures(w, squeezer);
    if (options.sizesOnly && options.pictureSaving) CutPictures(w, options.pictureSaving);
  }
  if (options.stub && !es.empty()) MakeStill(w);
  w.fills.resize(w.video.size());
  newEs.clear();
  if (w.useNew && !FillVideoPacks(w)) {
    if (options.stub) throw std::runtime_error("the still does not fit its unit");
    w.useNew = false;  // did not fit where it may go: keep the unit's video
  }
  r.squeezed = w.useNew;
  WritePacks(w, options, r);
  if (options.sizesOnly) return r;

  uint8_t* navPack = r.packs.data();
  const size_t count = r.count;
  PutBe32(navPack + nav::kDsiVobuEa, static_cast<uint32_t>(count - 1));
  if (options.stub) {
    MakeStubNav(navPack, count, options.frameTicks);
    return r;
  }
  // Reference picture ends: the pack now holding the last byte of the first three reference pictures.
  for (int n = 0; n < 3; ++n) {
    const uint32_t old = Be32(in + nav::kDsiRefEa + 4 * n);
    if (old == 0) continue;
    PutBe32(navPack + nav::kDsiRefEa + 4 * n, ReferenceEnd(w, r, n, old));
  }
  return r;
}

namespace {

uint64_t Shifted(uint64_t t, int64_t ticks, uint64_t wrap) {
  return static_cast<uint64_t>((static_cast<int64_t>(t) + ticks) % static_cast<int64_t>(wrap) +
                               static_cast<int64_t>(wrap)) %
         wrap;
}

}  // namespace

void ShiftPackTimes(uint8_t* p, int64_t ticks) {
  if (ticks == 0) return;
  const PackInfo info = ParsePack(p);
  if (info.kind == PackKind::kInvalid) return;
  PutScr(p, Shifted(info.scr, ticks * 300, (uint64_t{1} << 33) * 300));
  if (info.kind == PackKind::kNav) {
    for (size_t at : {nav::kPciStartPtm, nav::kPciEndPtm, nav::kDsiScr})
      PutBe32(p + at, static_cast<uint32_t>(Shifted(Be32(p + at), ticks, uint64_t{1} << 32)));
    return;
  }
  const PesInfo& pes = info.first;
  if (pes.hasPts)
    PutTimestamp(p + pes.offset + 9, pes.hasDts ? 3 : 2, Shifted(pes.pts, ticks, uint64_t{1} << 33));
  if (pes.hasDts) PutTimestamp(p + pes.offset + 14, 1, Shifted(pes.dts, ticks, uint64_t{1} << 33));
}

std::vector<int64_t> RetimeStills(const std::vector<uint8_t*>& navs, const std::vector<bool>& stub) {
  std::vector<int64_t> shift(navs.size(), 0);
  std::map<uint16_t, uint32_t> vobEnd;  // of the VOBs holding stills
  const uint8_t* prev = nullptr;
  for (size_t u = 0; u < navs.size(); ++u) {
    uint8_t* n = navs[u];
    const uint16_t vob = Be16(n + nav::kDsiVobIdn);
    if (stub[u]) {
      vobEnd[vob] = 0;
      if (prev && Be16(prev + nav::kDsiVobIdn) == vob) {
        shift[u] = int64_t{Be32(prev + nav::kPciEndPtm)} - int64_t{Be32(n + nav::kPciStartPtm)};
        ShiftPackTimes(n, shift[u]);
      }
    }
    if (vobEnd.count(vob)) vobEnd[vob] = Be32(n + nav::kPciEndPtm);
    prev = n;
  }
  for (uint8_t* n : navs) {
    auto it = vobEnd.find(Be16(n + nav::kDsiVobIdn));
    if (it != vobEnd.end()) PutBe32(n + nav::kDsiVobEndPtm, it->second);
  }
  return shift;
}

uint32_t SectorMap::Start(uint32_t s) const {
  auto it = std::upper_bound(vobuStartOld.begin(), vobuStartOld.end(), s);
  if (it == vobuStartOld.begin()) return vobuStartNew.empty() ? 0 : vobuStartNew.front();
  return vobuStartNew[static_cast<size_t>(it - vobuStartOld.begin()) - 1];
}

uint32_t SectorMap::Last(uint32_t s) const {
  auto it = std::upper_bound(vobuStartOld.begin(), vobuStartOld.end(), s);
  if (it == vobuStartOld.begin()) return vobuEndNew.empty() ? 0 : vobuEndNew.front() - 1;
  return vobuEndNew[static_cast<size_t>(it - vobuStartOld.begin()) - 1] - 1;
}

bool SectorMap::IsVobuStart(uint32_t s) const {
  return std::binary_search(vobuStartOld.begin(), vobuStartOld.end(), s);
}

void PatchNav(uint8_t* p, uint32_t oldSector, uint32_t newSector, const SectorMap& map) {
  PutBe32(p + nav::kPciLbn, newSector);
  PutBe32(p + nav::kDsiLbn, newSector);
  // Search information: relative unit addresses, bits 0-29, flags above.
  for (int i = 0; i < 42; ++i) {
    uint8_t* f = p + nav::kDsiSri + 4 * i;
    const uint32_t v = Be32(f);
    const uint32_t off = v & 0x3FFFFFFF;
    if (off == 0 || off == 0x3FFFFFFF) continue;
    const bool backward = i >= 21;  // prev_vobu, bwda[], prev_video
    const int64_t target = backward ? int64_t{oldSector} - off : int64_t{oldSector} + off;
    if (target < 0 || target >= static_cast<int64_t>(map.pack.size()) ||
        !map.IsVobuStart(static_cast<uint32_t>(target)))
      continue;
    const uint32_t t = map.Start(static_cast<uint32_t>(target));
    const uint32_t rel = backward ? newSector - t : t - newSector;
    PutBe32(f, (v & 0xC0000000u) | (rel & 0x3FFFFFFF));
  }
  // Audio sync: 14-bit offsets, bit 15 backwards.
  for (int i = 0; i < 8; ++i) {
    uint8_t* f = p + nav::kDsiASync + 2 * i;
    const uint16_t v = Be16(f);
    const uint16_t off = v & 0x3FFF;
    if (off == 0 || off == 0x3FFF) continue;
    const int64_t target = (v & 0x8000) ? int64_t{oldSector} - off : int64_t{oldSector} + off;
    if (target < 0 || target >= static_cast<int64_t>(map.pack.size())) continue;
    const int64_t t = map.pack[static_cast<size_t>(target)];
    if (t < 0) {
      PutBe16(f, 0);
      continue;
    }
    const int64_t rel = t - int64_t{newSector};
    const uint16_t enc =
        static_cast<uint16_t>((rel < 0 ? 0x8000 : 0) | (std::min<int64_t>(rel < 0 ? -rel : rel, 0x3FFE)));
    PutBe16(f, enc);
  }
  // Subpicture sync: 31-bit offsets, bit 31 backwards.
  for (int i = 0; i < 32; ++i) {
    uint8_t* f = p + nav::kDsiSpSync + 4 * i;
    const uint32_t v = Be32(f);
    const uint32_t off = v & 0x7FFFFFFF;
    if (off == 0 || off == 0x7FFFFFFF || off == 0x3FFFFFFF) continue;
    const int64_t target = (v & 0x80000000u) ? int64_t{oldSector} - off : int64_t{oldSector} + off;
    if (target < 0 || target >= static_cast<int64_t>(map.pack.size())) continue;
    const int64_t t = map.pack[static_cast<size_t>(target)];
    if (t < 0) continue;
    const int64_t rel = t - int64_t{newSector};
    PutBe32(f,
            static_cast<uint32_t>((rel < 0 ? 0x80000000u : 0) | static_cast<uint32_t>(rel < 0 ? -rel : rel)));
  }
}

}  // namespace koa::engine
