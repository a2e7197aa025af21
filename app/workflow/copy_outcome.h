// How a copy job ended, in one value: what happened, in which stage, and the engine's or the
// writer's reason; and the one message the main window shows for it.
#pragma once

#include <cstdint>
#include <string>

#include "app/msg_kinds.h"
#include "engine/com/dvd_compactor3.h"

// The job's result code as its caller reads it (the copy-job window's Result): the job's own ends
// and the engine's end states, passed through as they are.
using CopyResult = std::uint16_t;
enum : CopyResult {
  crOk = 0,
  crCancelled = 4,  // cancelled while opening or squeezing
  crDiscPromptCancelled = 10,
  crNothingToBurn = 11,  // the writer's file tree stayed empty
  crWriteStopped = 12,   // writing stopped (write phase 110)
  crWriterError = 13,    // the writer's error text and code tell which
  crCopyError = koa::engine::kStateCopyError,
  crOutputTooLarge = koa::engine::kStateTooLarge,
  crSourceNotRead = koa::engine::kStateReadError,
  crSourceNotOpened = koa::engine::kStateOpenError,
  crQualityTooLow = koa::engine::kStateQualityTooLow,
  crQualityTooLow2 = koa::engine::kStateCannotReach,
  crProtected = koa::engine::kStateProtected,
};

// The stage a job shows, and where it was when it ended (-1: not started).
using CopyStage = int;
enum : CopyStage {
  stOpening = 0,
  stSqueezing = 1,
  stPreparingDisc = 2,
  stErasing = 3,
  stBurning = 4,
  stFinalizing = 5
};

struct CopyOutcome {
  CopyResult Result = crOk;
  CopyStage Stage = -1;
  // The engine's reason with an engine end state ("title set 1: no NAV pack at sector 15695"), the
  // writer's error text with crWriterError; may be empty.
  std::string Reason;
  int WriterCode = 0;  // with crWriterError: the writer's error code (its troubleshooting topic)
  // The source was a DVD folder on a disk, not a disc: its damage is no scratch.
  bool FolderSource = false;

  bool Cancelled() const {
    return Result == crCancelled || Result == crDiscPromptCancelled || Result == crWriteStopped;
  }
};

// The texts of the final messages, in the active language.
struct CopyResultTexts {
  std::string CopyingComplete, DVDStructureFailed, CopyError, OutSize, NotRead, NotOpen, BadQuality;
  // A source folder that could not be read (NotRead tells of a disc's scratches).
  std::string NotReadFolder;
};

// What the main window shows for an outcome.
struct CopyResultMessage {
  enum Kind { None, Box, ProtectedNotice } What = None;
  std::string Text;
  TMsgIcon Icon = miInformation;
  TMsgButtons Buttons = mbOk;
  // With mbOkHelp: the writer's code whose troubleshooting topic "Help" opens.
  int HelpTopic = 0;
};

// The one mapping from an outcome to its message: success, the engine's end states (with the
// engine's reason below the text when it gave one), an empty disc image and the writer's error;
// cancelled jobs and codes without a text end without one.
CopyResultMessage MessageForOutcome(const CopyOutcome& Outcome, const CopyResultTexts& Texts);
