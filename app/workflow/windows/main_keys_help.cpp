// The main window's keys, the preview's full-screen view, help, the troubleshooting viewer and the
// About box.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "app/about_form.h"
#include "app/common_data.h"
#include "app/koa_help.h"
#include "app/koa_utils.h"
#include "app/msg_dlg.h"
#include "app/region.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/windows/open_progress.h"
#include "platform/win32/system/files.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

void TfrmMain::aeMainMessage(TMsg& Msg, bool& Handled) {
  if (Msg.message == WM_NCMOUSEMOVE) {
    pnlFullScreen->SetVisible(false);
    return;
  }
  if (Msg.message == WM_KEYDOWN) {
    const WORD key = static_cast<WORD>(Msg.wParam);
    const bool ctrl = KeyIsDown(VK_CONTROL);
    auto seek = [&](double ms) {
      Handled = true;
      const auto s = frameDVDPlayer->PlayState();
      if (s == 1 || s == 2) frameDVDPlayer->SeekRelative(ms);
    };
    if (key == VK_ESCAPE && FullScreen()) {
      Handled = true;
      acFullScreenNormalViewExecute(this);
    } else if (key == VK_F1) {
      Handled = true;
      ShowHelp("");
    } else if (ctrl && key == VK_LEFT) {
      seek(-5000);
    } else if (ctrl && key == VK_RIGHT) {
      seek(5000);
    } else if (ctrl && key == VK_UP) {
      seek(-20000);
    } else if (ctrl && key == VK_DOWN) {
      seek(20000);
    } else if (ctrl && key >= '1' && key <= '4') {
      Handled = true;
      // A mode fills the lists from the engine, which is busy while a DVD is checked.
      if (!engine_opening_) SelectCopyModeItem(key - '1');
    } else if (ctrl && key == 'F') {
      Handled = true;
      acFullScreenNormalViewExecute(this);
    }
    return;
  }
  if (Msg.message == WM_MOUSEMOVE) {
    const bool blocked = (frmCopyProcess && frmCopyProcess->Visible()) ||
                         (frmOpenProgress && frmOpenProgress->Visible()) ||
                         (frmRegion && frmRegion->Visible()) || MsgBoxOpen;
    if (FullScreen() || blocked) {
      pnlFullScreen->SetVisible(false);
      return;
    }
    // The pointer in screen coordinates is carried by the message itself.
    const TPoint p = frameDVDPlayer->ScreenToClient(Point(Msg.ptX, Msg.ptY));
    pnlFullScreen->SetVisible(frameDVDPlayer->pnlPlayer->BoundsRect().Contains(p));
  }
}

void TfrmMain::PlaceNormalView() {
  pnlBackground->SetEnabled(true);
  frameDVDPlayer->SetBounds(PlayerLeft, PlayerTop, ClientWidth() - PlayerRightMargin - PlayerLeft,
                            ClientHeight() - PlayerBottomMargin - PlayerTop);
  pnlDVDPlayer->SetBounds(0, 0, frameDVDPlayer->Width(),
                          frameDVDPlayer->pnlPlayer->Height() - frameDVDPlayer->pnlStatus->Height());
  acFullScreen->SetEnabled(true);
  acFullScreen->SetChecked(false);
  acFullScreen->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
  acNormalView->SetEnabled(false);
  acNormalView->SetChecked(true);
  acNormalView->SetShortCut(scNone);
  btnFullScreen->SetHint(acFullScreen->Hint());
}

void TfrmMain::acFullScreenNormalViewExecute(TObject*) {
  if (!FullScreen()) {
    btnFullScreen->SetHint(acNormalView->Hint());
    pnlFullScreen->SetVisible(false);
    // The frame leaves the background panel's area for the whole window.
    frameDVDPlayer->BringToFront();
    frameDVDPlayer->SetBounds(0, 0, ClientWidth(), ClientHeight());
    pnlDVDPlayer->SetBounds(0, 0, frameDVDPlayer->Width(),
                            frameDVDPlayer->pnlPlayer->Height() - frameDVDPlayer->pnlStatus->Height());
    MaximisedBeforeFullScreen = Maximised;
    if (!Maximised) spDynamicSkinForm1->MaximizeWindow();
    acFullScreen->SetEnabled(false);
    acFullScreen->SetChecked(true);
    acFullScreen->SetShortCut(scNone);
    acNormalView->SetEnabled(true);
    acNormalView->SetChecked(false);
    acNormalView->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
    pnlBackground->SetEnabled(false);
  } else {
    const bool restore = !MaximisedBeforeFullScreen;
    if (restore) spDynamicSkinForm1->RestoreWindow();
    PlaceNormalView();
  }
}

void TfrmMain::btnFullScreenClick(TObject* Sender) {
  if (acFullScreen->Enabled())
    acFullScreen->Execute();
  else if (acNormalView->Enabled())
    acNormalView->Execute();
}

void TfrmMain::spDynamicSkinForm1Maximize(TObject*) {
  Maximised = true;
}
void TfrmMain::spDynamicSkinForm1Restore(TObject*) {
  Maximised = false;
  PlaceNormalView();
}

void TfrmMain::ShowHelp(const std::string&) {
  KOAHelp::Show("");
}

// Ends the viewer started last and collects it, so that no finished process is left behind.
void TfrmMain::EndTroubleshootingViewer() {
  if (troubleshooting_viewer_ < 0) return;
  // Fails harmlessly when the viewer has already ended; the reaper collects it either way, and the
  // pidfd names that process and no later one of the same number.
  koa::sys::PidfdKill(troubleshooting_viewer_, SIGKILL);
  pollfd ended{troubleshooting_viewer_, POLLIN, 0};
  ::poll(&ended, 1, 2000);
  ::close(troubleshooting_viewer_);
  troubleshooting_viewer_ = -1;
}

void TfrmMain::ShowTroubleshootingTopic(int Code) {
  try {
    // The code's page inside the troubleshooting help file beside the program, in the viewer the
    // main help opens in; the file numbers each page by its code too.
    const std::string file =
        fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/KoaDiscTwinTS.chm";
    const std::string page = "/fixhelp/e" + std::to_string(Code) + ".htm";
    const std::vector<std::string> command =
        TroubleshootingViewer.empty() ? KOAHelp::ViewerCommand(file, page, Code)
                                      : std::vector<std::string>{TroubleshootingViewer, file + "::" + page};
    // The viewer started last is ended through its own handle, never by a stored number.
    EndTroubleshootingViewer();
    if (auto p = koa::sys::Process::Start(command, KOAHelp::ViewerEnvironment(command))) {
      // Opened before the reaper can collect the child, so it names this process.
      troubleshooting_viewer_ = koa::sys::PidfdOpen(p->Pid());
      TroubleshootingViewerPid = static_cast<std::uint32_t>(p->Pid());
      p->Detach();
    } else {
      TroubleshootingViewerPid = 0;
    }
  } catch (...) {
    // No viewer: the error message the user answered stays all there is to show.
  }
}

void TfrmMain::lblHelpClick(TObject*) {
  ShowHelp("");
}
std::string TfrmMain::LicenceAgreement() {
  KOARegistry maker(HKEY_LOCAL_MACHINE, MakerKeyPath);
  const std::string named = maker.ReadStringOr("PathToLicence", "");
  if (KOAUTILS::IsFile(named)) return named;
  return fs::path(koa::sys::ExecutablePath()).replace_filename("License Agreement.rtf").string();
}

void TfrmMain::lblAboutClick(TObject*) {
  if (!FormAbout) FormAbout = new TFormAbout(Application);
  static_cast<TFormAbout*>(FormAbout)->SetDocuments(
      fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/About.rtf", LicenceAgreement());
  FormAbout->ShowModal();
  delete FormAbout;
  FormAbout = nullptr;
}

void TfrmMain::FillHorizontalGradient(TCanvas* Canvas, TColor From, const TRect& R, TColor To) {
  if (R.Width() <= 0 || R.Height() <= 0) return;
  const TColor f = ColorToRGB(From), t = ColorToRGB(To);
  double r = f & 0xFF, g = (f >> 8) & 0xFF, b = (f >> 16) & 0xFF;
  const double dr = ((t & 0xFF) - r) / R.Width(), dg = (((t >> 8) & 0xFF) - g) / R.Width(),
               db = (((t >> 16) & 0xFF) - b) / R.Width();
  const TColor saved = Canvas->Brush()->Color;
  for (int x = R.Left; x < R.Right; ++x) {
    Canvas->Brush()->Color =
        static_cast<TColor>(static_cast<int>(r) | static_cast<int>(g) << 8 | static_cast<int>(b) << 16);
    Canvas->FillRect(Rect(x, R.Top, x + 1, R.Bottom));
    r += dr;
    g += dg;
    b += db;
  }
  Canvas->Brush()->Color = saved;
}
