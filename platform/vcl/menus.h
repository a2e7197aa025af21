// Menus: items with captions, short cuts, checks and groups; popup menus shown at a point.
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/vcl/controls.h"

namespace koa::vcl {

class TAction;
class TImageList;

// A key with its modifiers: the virtual key in the low byte, scShift/scCtrl/scAlt above it.
using TShortCut = std::uint16_t;
inline constexpr TShortCut scShift = 0x2000;
inline constexpr TShortCut scCtrl = 0x4000;
inline constexpr TShortCut scAlt = 0x8000;
inline constexpr TShortCut scNone = 0;
TShortCut ShortCut(WORD key, TShiftState shift);
void ShortCutToKey(TShortCut sc, WORD& key, TShiftState& shift);
// "Ctrl+F", "Alt+Enter", "F1"...; empty for scNone.
std::string ShortCutToText(TShortCut sc);

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* AOwner);
  ~TMenuItem() override;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& s);
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  TShortCut ShortCut() const { return short_cut_; }
  void SetShortCut(TShortCut s);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& s);
  int GroupIndex = 0;
  bool RadioItem = false;
  bool AutoCheck = false;
  int ImageIndex = -1;
  TAction* Action() const { return action_; }
  void SetAction(TAction* a);

  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int i) const;
  void Add(TMenuItem* item);
  void Insert(int index, TMenuItem* item);
  void Remove(TMenuItem* item);
  TMenuItem* Parent() const { return parent_; }
  // Runs the item: its action when it has one, else OnClick.
  virtual void Click();
  void ActionChanged();
  TNotifyEvent OnClick;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
  std::string caption_;
  std::string hint_;
  bool checked_ = false;
  bool enabled_ = true;
  bool visible_ = true;
  TShortCut short_cut_ = scNone;
  TAction* action_ = nullptr;
};

class TMenu : public TComponent {
 public:
  explicit TMenu(TComponent* AOwner);
  ~TMenu() override;
  TMenuItem* Items() { return items_; }
  TImageList* Images = nullptr;
  // Finds the enabled item with this short cut and runs it; returns whether one was found.
  bool IsShortCut(TShortCut sc);

 private:
  TMenuItem* items_;
};

class TPopupMenu : public TMenu {
 public:
  explicit TPopupMenu(TComponent* AOwner) : TMenu(AOwner) {}
  // Shows the menu at a screen point and runs the chosen item.
  virtual void Popup(int X, int Y);
  TComponent* PopupComponent = nullptr;
  bool AutoPopup = true;
  TNotifyEvent OnPopup;
  // Where Popup goes (tests choose an item instead of showing a menu): returns the chosen item or null.
  static std::function<TMenuItem*(TPopupMenu* menu, int X, int Y)> PopupHook;
};

class TMainMenu : public TMenu {
 public:
  explicit TMainMenu(TComponent* AOwner) : TMenu(AOwner) {}
};

}  // namespace koa::vcl
