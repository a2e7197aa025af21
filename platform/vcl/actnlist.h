// Actions: one command with its caption, hint, check state, short cut and handler, shared by the
// controls and menu items that show it.
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/vcl/menus.h"

namespace koa::vcl {

class TActionList;
class TControl;

class TAction : public TComponent {
 public:
  explicit TAction(TComponent* AOwner);
  ~TAction() override;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& s);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& s);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  bool Checked() const { return checked_; }
  // Checking an action of a group (GroupIndex > 0) unchecks the others of its list and group.
  void SetChecked(bool v);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  TShortCut ShortCut() const { return short_cut_; }
  void SetShortCut(TShortCut s);
  int GroupIndex = 0;
  bool AutoCheck = false;
  int ImageIndex = -1;
  TActionList* ActionList() const { return list_; }
  void SetActionList(TActionList* l);

  // Runs OnExecute (when enabled); returns whether a handler ran.
  virtual bool Execute();
  TNotifyEvent OnExecute;
  TNotifyEvent OnUpdate;

  // Clients (controls, menu items) follow the action's state.
  void AddClient(TObject* client, std::function<void()> changed);
  void RemoveClient(TObject* client);

 private:
  friend class TActionList;
  void Changed();
  TActionList* list_ = nullptr;
  std::string caption_;
  std::string hint_;
  bool enabled_ = true;
  bool checked_ = false;
  bool visible_ = true;
  TShortCut short_cut_ = scNone;
  struct Client {
    TObject* obj;
    std::function<void()> changed;
  };
  std::vector<Client> clients_;
};

class TActionList : public TComponent {
 public:
  explicit TActionList(TComponent* AOwner) : TComponent(AOwner) {}
  ~TActionList() override;
  int ActionCount() const { return static_cast<int>(actions_.size()); }
  TAction* Actions(int i) const { return actions_.at(static_cast<std::size_t>(i)); }
  // Runs the enabled action with this short cut; returns whether one ran.
  bool IsShortCut(TShortCut sc);
  TImageList* Images = nullptr;

 private:
  friend class TAction;
  std::vector<TAction*> actions_;
};

}  // namespace koa::vcl
