/*
 * Turns a finished job's outcome into the main window's single message. A switch on the result
 * code picks the text, icon and buttons, and two local helpers fill the box and append the
 * engine's reason. An empty text leaves the message at None, so a language without that text shows
 * nothing.
 */
#include "app/workflow/copy_outcome.h"

CopyResultMessage MessageForOutcome(const CopyOutcome& Outcome, const CopyResultTexts& Texts) {
  CopyResultMessage m;
  auto box = [&m](const std::string& text, TMsgIcon icon, TMsgButtons buttons) {
    // A message is shown only when it has a text.
    if (text.empty()) return;
    m.What = CopyResultMessage::Box;
    m.Text = text;
    m.Icon = icon;
    m.Buttons = buttons;
  };
  // Example: CopyError "Copy failed" with Reason "bad sector" gives "Copy failed", a blank line,
  // then "bad sector"; an empty reason leaves the text as it is.
  auto withReason = [&Outcome](const std::string& text) {
    return Outcome.Reason.empty() ? text : text + "\n\n" + Outcome.Reason;
  };
  switch (Outcome.Result) {
    case crOk:
      box(Texts.CopyingComplete, miSuccess, mbOk);
      break;
    case crNothingToBurn:
      box(Texts.DVDStructureFailed, miError, mbOk);
      break;
    case crWriterError:
      // The writer's own text is the message; with an empty reason no box appears, though
      // HelpTopic is still set below.
      box(Outcome.Reason, miError, mbOkHelp);
      m.HelpTopic = Outcome.WriterCode;
      break;
    case crCopyError:
      box(withReason(Texts.CopyError), miError, mbOk);
      break;
    case crOutputTooLarge:
      box(withReason(Texts.OutSize), miError, mbOk);
      break;
    case crSourceNotRead:
      // A folder source uses its own text when the language has one and falls back to NotRead
      // otherwise.
      box(withReason(Outcome.FolderSource && !Texts.NotReadFolder.empty() ? Texts.NotReadFolder
                                                                          : Texts.NotRead),
          miError, mbOk);
      break;
    case crSourceNotOpened:
      box(withReason(Texts.NotOpen), miError, mbOk);
      break;
    case crQualityTooLow:
    case crQualityTooLow2:
      box(Texts.BadQuality, miWarning, mbOk);
      break;
    case crProtected:
      m.What = CopyResultMessage::ProtectedNotice;
      break;
    default:  // cancelled jobs end without a message
      break;
  }
  return m;
}
