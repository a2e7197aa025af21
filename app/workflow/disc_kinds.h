// What the main window and the copy job make of the disc in the target drive, asked of the disc
// writer's table of disc kinds: the display names of types and states, whether a disc can be
// written, and its capacity.
#pragma once

#include <cstdint>
#include <string>

#include "app/workflow/main_texts.h"
#include "outside/writer/disc_kinds.h"

// A disc kind is the writer's disc type code (its discType).
using DiscFamily = koa::writer::DiscFamily;

struct DiscKindRule {
  DiscFamily Family = DiscFamily::None;  // None: never writable
  bool WriteOnce = false;
  bool DoubleLayer = false;
};

DiscKindRule DiscKindRuleOf(int Type);
// The type's display name; a code the writer does not give asks for a refresh.
std::string DiscKindName(int Type, const TMainWindowTexts& Texts);
// The state's display name (the writer's cdState).
std::string DiscStateText(int State, const TMainWindowTexts& Texts);
// The main window's megabytes (of 1,048,576 bytes) for a disc of the family: the writer's figure
// when it knows one (units x unit bytes, rounded half away from zero), else the family's default.
double DiscCapacityMB(DiscFamily Family, bool DoubleLayer, bool Known, std::int64_t Units,
                      std::int64_t UnitBytes);
// The copy job's megabytes for a disc of the type: the disc's own figure (AtipMB) when the writer
// knows it, else the smallest disc of the kind; a CD's figure outside what a CD can hold is a
// misreading. -1: the type is never written.
int CopyDiscCapacityMB(int Type, bool Known, int AtipMB);
