// The kinds of the message dialog's icon and buttons, by name. Window-free, so that logic which
// decides what a message says and how it asks can say it without a window.
#pragma once

using TMsgIcon = int;     // one of the icon kinds below; any other value shows information
using TMsgButtons = int;  // one of the button kinds below

enum : TMsgIcon { miInformation = 1, miError = 2, miConfirmation = 3, miWarning = 4, miSuccess = 6 };

enum : TMsgButtons {
  mbOkCancel = 1,
  mbYesNo = 2,
  mbYesNoCancel = 3,
  mbOk = 4,
  mbContinue = 5,
  mbRetryCancel = 6,
  mbSkipSkipAllCancel = 7,
  mbContinueCancel = 8,
  mbOkHelp = 9,
  mbOkSkipAll = 10,
};
