/*
 * Turns the disc writer's type and state codes into what the main window and the copy job need: a
 * writability rule, display names, and capacities in megabytes of 1,048,576 bytes. Each type code
 * is looked up with DiscKindOf. Codes the table lacks, and kinds IsWritable rejects, give an empty
 * rule or -1. Names and states fall back to the translated texts in TMainWindowTexts.
 */
#include "app/workflow/disc_kinds.h"

#include <cmath>

using koa::writer::DiscKindOf;

// The rule is empty (Family None, both flags false) when the code is not in the table or its kind
// is not writable, so callers test Family alone.
DiscKindRule DiscKindRuleOf(int Type) {
  const koa::writer::DiscKind* k = DiscKindOf(Type);
  if (!k || !IsWritable(*k)) return {};
  return {k->family, k->writeOnce, k->doubleLayer};
}

std::string DiscKindName(int Type, const TMainWindowTexts& T) {
  // The two special codes are checked before the table lookup. Any other code the table lacks
  // shows the refresh text followed by "...".
  if (Type == koa::writer::kDiscNone) return T.msgNoDisc;
  if (Type == koa::writer::kDiscUnknown) return T.msgUnknown;
  const koa::writer::DiscKind* k = DiscKindOf(Type);
  return k ? std::string(k->name) : T.msgRefreshNeeded + "...";
}

std::string DiscStateText(int State, const TMainWindowTexts& T) {
  switch (State) {
    case 0:
      return T.msgDiscEmpty;
    case 1:
      return T.msgDiscOpen;
    case 2:
      return T.msgDiscClosed;
    case 3:
      // State 3 is the only state whose text is built. It is the literal prefix "DVDBD " followed
      // by the translated formattable text.
      return "DVDBD " + T.msgFormattable;
    case 4:
      return T.msgDiscUnknown;
    default:
      return T.msgUnrecognized;
  }
}

double DiscCapacityMB(DiscFamily Family, bool DoubleLayer, bool Known, std::int64_t Units,
                      std::int64_t UnitBytes) {
  // The multiplication is done in 64 bits before the division and llround. For example, 2,295,104
  // units of 2,048 bytes is 4,700,372,992 bytes, which is 4482.625 MB and rounds to 4483.
  if (Known) return static_cast<double>(std::llround(static_cast<double>(Units * UnitBytes) / 1048576.0));
  // An unknown figure takes a fixed value for the family, with the double-layer flag choosing
  // between DVD's two values and between BD's two values. Any other family gives 0.
  switch (Family) {
    case DiscFamily::Cd:
      return 702;
    case DiscFamily::Dvd:
      return DoubleLayer ? 8089.6 : 4474.88;
    case DiscFamily::Bd:
      return DoubleLayer ? 51200 : 22732.8;
    default:
      return 0;
  }
}

int CopyDiscCapacityMB(int Type, bool Known, int AtipMB) {
  const koa::writer::DiscKind* k = DiscKindOf(Type);
  if (!k || !IsWritable(*k)) return -1;
  if (!Known) return k->smallestMB;
  // Only a CD's figure is range-checked. AtipMB 700 is returned as is, while 90 or 900 falls back
  // to the kind's smallestMB. DVD and BD figures pass unchecked.
  if (k->family == DiscFamily::Cd && (AtipMB < 150 || AtipMB > 800)) return k->smallestMB;
  return AtipMB;
}
