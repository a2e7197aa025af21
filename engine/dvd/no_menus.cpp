#include "engine/dvd/no_menus.h"

#include <cstring>
#include <string>

#include "common/dvd/ifo_check.h"

namespace koa::engine {
namespace {

using dvd::DiscError;

constexpr uint64_t kVtsLastSector = 0x0C;
constexpr uint64_t kVtsIfoLastSector = 0x1C;
constexpr uint64_t kVtsMenuVobs = 0xC0;
constexpr uint64_t kVtsTitleVobs = 0xC4;
constexpr uint64_t kVtsPttSrpt = 0xC8;
constexpr uint64_t kVtsPgcit = 0xCC;
constexpr uint64_t kVtsmPgciUt = 0xD0;
constexpr uint64_t kVtsmCadt = 0xD8;
constexpr uint64_t kVtsmVobuAdmap = 0xDC;
// The title table's program chain that goes on from a title to the next one copied.
constexpr uint8_t kOnwardChain = 1;

// By program chain (pgcn - 1): the set's title whose parts play it first; 0 for none.
std::vector<int> ChainTitles(const dvd::IfoBytes& b, uint16_t chains, int* setTitles) {
  std::vector<int> title(chains, 0);
  const uint64_t at = b.Table(kVtsPttSrpt);
  if (!at) throw DiscError("damaged IFO: no part-of-title table");
  const uint16_t titles = b.U16(at);
  *setTitles = titles;
  const uint64_t end = at + uint64_t{b.U32(at + 4)} + 1;
  b.Need(at + 8, 4ull * titles);
  for (uint16_t t = 0; t < titles; ++t) {
    const uint64_t from = at + b.U32(at + 8 + 4ull * t);
    const uint64_t to = t + 1 < titles ? at + b.U32(at + 8 + 4ull * (t + 1)) : end;
    for (uint64_t p = from; p + 4 <= to; p += 4) {
      const uint16_t pgcn = b.U16(p);
      if (pgcn >= 1 && pgcn <= chains && !title[pgcn - 1u]) title[pgcn - 1u] = t + 1;
    }
  }
  return title;
}

// One command of a title chain (8 bytes); `self` is the copy's number of the chain's title, the
// set's titles are the copy's [first, first + count).
void Redirect(uint8_t* c, bool post, int self, int first, int count, const CopyTitles& titles) {
  // Jumps and calls: type 1 with bit 60 set; the operation in the low half of the second byte.
  if (c[0] >> 5 != 1 || !(c[0] & 0x10)) return;
  bool away = false;
  switch (c[1] & 0x0F) {
    case 2: {  // to a title of the disc
      const size_t old = c[5] & 0x7Fu;
      const int now = old < titles.number.size() ? titles.number[old] : 0;
      if (now > 0)
        c[5] = static_cast<uint8_t>((c[5] & 0x80) | now);
      else
        away = true;
      break;
    }
    case 6:  // to a menu, or to first play (which stays)
    case 8:
      away = (c[5] >> 6) != 0;
      break;
    default:
      break;
  }
  if (!away) return;
  if (!post) {
    std::memset(c, 0, 8);  // nothing
    return;
  }
  // A title plays on into the next one copied. Inside the set that is a jump to its title there
  // (the condition, in the second byte's high half, the fourth, seventh and eighth bytes, stays);
  // in another set a call of the title table's chain that jumps on by the title just played (an
  // unconditional call only: its chain number lies where a condition's register would). Else the
  // playback ends.
  const int next = titles.After(self);
  const bool conditional = (c[1] >> 4 & 7) != 0;
  uint8_t out[8] = {c[0], c[1], 0, 0, 0, 0, 0, 0};
  if (conditional) {
    out[3] = c[3];
    out[6] = c[6];
    out[7] = c[7];
  }
  if (next >= first && next < first + count) {
    out[1] = static_cast<uint8_t>((c[1] & 0xF0) | 3);
    out[5] = static_cast<uint8_t>(next - first + 1);
  } else if (next && !conditional) {
    const uint8_t call[8] = {0x30, 0x08, 0x00, kOnwardChain, 0x00, 0xC0, 0x00, 0x00};
    std::memcpy(out, call, 8);
  } else {
    out[1] = static_cast<uint8_t>((c[1] & 0xF0) | 1);
  }
  std::memcpy(c, out, 8);
}

}  // namespace

std::string CopyTitles::OnwardCommands() const {
  std::string out;
  for (size_t t = 1; t < whole.size(); ++t)
    if (const int next = After(static_cast<int>(t)); next && set[t] != set[static_cast<size_t>(next)])
      out += "if (s4 == " + std::to_string(t) + ") jump title " + std::to_string(next) + "; ";
  return out.empty() ? out : out + "exit;";
}

int CopyTitles::After(int n) const {
  for (size_t m = static_cast<size_t>(n > 0 ? n + 1 : 1); m < whole.size(); ++m)
    if (whole[m]) return static_cast<int>(m);
  return 0;
}

int SetTitleCount(const std::vector<uint8_t>& vtsIfo) {
  dvd::CheckIfoMagic(vtsIfo, "DVDVIDEO-VTS");
  const dvd::IfoBytes b(const_cast<std::vector<uint8_t>&>(vtsIfo));
  const uint64_t at = b.Table(kVtsPttSrpt);
  if (!at) throw DiscError("damaged IFO: no part-of-title table");
  return b.U16(at);
}

void DropMenus(std::vector<uint8_t>& ifo, int firstTitle, const CopyTitles& titles) {
  dvd::CheckIfoMagic(ifo, "DVDVIDEO-VTS");
  dvd::IfoBytes b(ifo);
  // Sectors of the set: IFO, menu VOB, title VOBs, backup IFO. The menu VOB goes.
  const uint32_t ifoEnd = b.U32(kVtsIfoLastSector) + 1;
  const uint32_t titleStart = b.U32(kVtsTitleVobs);
  const uint32_t last = b.U32(kVtsLastSector);
  if (titleStart < ifoEnd || last < titleStart) throw DiscError("damaged IFO: title VOB start");
  b.Put32(kVtsLastSector, last - (titleStart - ifoEnd));
  b.Put32(kVtsTitleVobs, ifoEnd);
  for (uint64_t field : {kVtsMenuVobs, kVtsmPgciUt, kVtsmCadt, kVtsmVobuAdmap}) b.Put32(field, 0);

  const uint64_t pgcit = b.Table(kVtsPgcit);
  if (!pgcit) return;
  const uint16_t chains = b.U16(pgcit);
  b.Need(pgcit + 8, 8ull * chains);
  int setTitles = 0;
  const std::vector<int> chainTitle = ChainTitles(b, chains, &setTitles);
  for (uint16_t i = 0; i < chains; ++i) {
    const uint64_t pgc = pgcit + b.U32(pgcit + 8 + 8ull * i + 4);
    b.Need(pgc, 0xEC);
    const uint16_t table = b.U16(pgc + 0xE4);
    if (!table) continue;
    const uint64_t at = pgc + table;
    b.Need(at, 8);
    const uint32_t pre = b.U16(at), post = b.U16(at + 2), cell = b.U16(at + 4);
    b.Need(at + 8, 8ull * (pre + post + cell));
    const int self = chainTitle[i] ? firstTitle + chainTitle[i] - 1 : 0;
    for (uint32_t k = 0; k < pre + post + cell; ++k)
      Redirect(ifo.data() + at + 8 + 8ull * k, k >= pre && k < pre + post, self, firstTitle, setTitles,
               titles);
  }
}

}  // namespace koa::engine
