// What the main window makes of the disc in the target drive: the disc writer's type codes, the
// display names of types and states, and the capacity each family gets.
#pragma once

#include <cstdint>
#include <string>

#include "app/workflow/main_texts.h"

// The writer's disc type codes (its discType).
enum DiscKind : int {
  dkNoDisc = 0,
  dkCdRom = 2,
  dkCdR = 4,
  dkCdRw = 8,
  dkDvdRom = 16,
  dkDvdRam = 32,
  dkDvdPlusR = 64,
  dkUnknown = 99,
  dkDvdPlusRw = 128,
  dkDvdR = 256,
  dkDvdRw = 512,
  dkDvdDoubleLayer = 1024,
  dkBdRom = 2048,
  dkBdR = 4096,
  dkBdRe = 8192,
  dkBdDoubleLayerR = 16384,
  dkBdDoubleLayerRe = 32768,
};

enum class DiscFamily { None, Cd, Dvd, Bd };  // None: never writable

struct DiscKindRule {
  DiscFamily Family = DiscFamily::None;
  bool WriteOnce = false;
  bool DoubleLayer = false;
};

DiscKindRule DiscKindRuleOf(int Type);
// The type's display name; a code the window does not know asks for a refresh.
std::string DiscKindName(int Type, const TMainWindowTexts& Texts);
// The state's display name (the writer's cdState).
std::string DiscStateText(int State, const TMainWindowTexts& Texts);
// Megabytes (of 1,048,576 bytes) a disc of the family holds: the writer's figure when it knows
// one (units x unit bytes, rounded half away from zero), else the family's default.
double DiscCapacityMB(DiscFamily Family, bool DoubleLayer, bool Known, std::int64_t Units,
                      std::int64_t UnitBytes);
