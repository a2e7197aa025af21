// TCDVDPlayerCtrl3: the window that holds the DVD player control. It creates the control on first use
// (tests install a factory for a double first), shows its pictures keeping the disc's aspect, turns a
// click on the picture into a menu-button activation and delivers the control's events on the GUI
// thread through the message loop. The mouse moving over a menu button highlights it.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <mutex>

#include "outside/dvdplayer/dvd_player.h"
#include "platform/vcl/vcl.h"

using TParsingFileEvent = std::function<void(koa::vcl::TObject* Sender, int Percent, std::int16_t* Cancel)>;
using TPlayerDblClkEvent = std::function<void(koa::vcl::TObject* Sender, int X, int Y)>;

class TCDVDPlayerCtrl3 : public koa::vcl::TCustomControl {
 public:
  explicit TCDVDPlayerCtrl3(koa::vcl::TComponent* AOwner);
  ~TCDVDPlayerCtrl3() override;

  using Factory = std::function<std::unique_ptr<koa::dvdplayer::IDVDPlayerCtrl3>()>;
  // Replaces how the control is made (tests); null restores the real one.
  static void SetFactory(Factory f);

  // The control, made on first use; null when it cannot be made.
  koa::dvdplayer::IDVDPlayerCtrl3* ControlInterface();
  double GetProperty(int DispId);
  void SetProperty(int DispId, double Value);

  TParsingFileEvent OnParsingFile;
  koa::vcl::TNotifyEvent OnPlayerInitialized;
  koa::vcl::TNotifyEvent OnChangeSource;
  koa::vcl::TNotifyEvent OnChangeCell;
  koa::vcl::TNotifyEvent OnPlayStop;
  TPlayerDblClkEvent OnLButtonDblClk;

  // The last picture shown (tests, screenshots).
  QImage CurrentPicture() const;

 protected:
  void Paint() override;
  void MouseDown(koa::vcl::TMouseButton Button, koa::vcl::TShiftState Shift, int X, int Y) override;
  void MouseMove(koa::vcl::TShiftState Shift, int X, int Y) override;
  void DblClick() override;

 private:
  void Post(std::function<void()> f);
  koa::vcl::TRect PictureRect() const;
  // The picture pixel under a point of the window; false outside the picture.
  bool ToPicture(int X, int Y, int* PX, int* PY) const;
  std::unique_ptr<koa::dvdplayer::IDVDPlayerCtrl3> control_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable std::mutex frame_mu_;
  QImage frame_;
  int aspect_x_ = 4, aspect_y_ = 3;
  bool repaint_queued_ = false;
  koa::vcl::TPoint last_down_{};
};
