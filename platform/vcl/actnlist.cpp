/*
 * Implements actions and action lists. A TAction holds caption, hint, enabled, visible, checked
 * and shortcut state, and each setter that changes a value calls every registered client callback.
 * An action and its list link both ways: SetActionList moves the action between lists' actions_
 * vectors, and a list being destroyed detaches its actions without deleting them. IsShortCut runs
 * the first enabled action that carries the shortcut.
 */
#include "platform/vcl/actnlist.h"

#include <algorithm>

namespace koa::vcl {

TAction::TAction(TComponent* AOwner) : TComponent(AOwner) {
  if (auto* l = dynamic_cast<TActionList*>(AOwner)) SetActionList(l);
}

TAction::~TAction() {
  // Leaves the list so that it holds no pointer to a destroyed action.
  SetActionList(nullptr);
  clients_.clear();
}

void TAction::SetActionList(TActionList* l) {
  if (l == list_) return;
  if (list_) {
    auto& v = list_->actions_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  list_ = l;
  if (l) l->actions_.push_back(this);
}

void TAction::Changed() {
  // Iterates over a copy, so a callback that adds or removes clients cannot invalidate the loop.
  auto copy = clients_;
  for (auto& c : copy) c.changed();
}

void TAction::SetCaption(const std::string& s) {
  if (s == caption_) return;
  caption_ = s;
  Changed();
}
void TAction::SetHint(const std::string& s) {
  if (s == hint_) return;
  hint_ = s;
  Changed();
}
void TAction::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Changed();
}
void TAction::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed();
}
void TAction::SetShortCut(TShortCut s) {
  if (s == short_cut_) return;
  short_cut_ = s;
  Changed();
}

void TAction::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  // Checking an action with a positive GroupIndex unchecks every other checked action of that
  // group in the same list. Unchecking an action touches no others.
  if (v && GroupIndex > 0 && list_)
    for (TAction* a : list_->actions_)
      if (a != this && a->GroupIndex == GroupIndex && a->checked_) {
        // Writes the field directly instead of calling SetChecked, so the group loop does not run
        // again.
        a->checked_ = false;
        a->Changed();
      }
  Changed();
}

bool TAction::Execute() {
  // OnUpdate runs first so that it can change enabled_ before the test.
  if (OnUpdate) OnUpdate(this);
  if (!enabled_) return false;
  if (AutoCheck) SetChecked(!checked_);
  // Returns false without a handler, even though AutoCheck has already toggled the checked state.
  if (!OnExecute) return false;
  OnExecute(this);
  return true;
}

void TAction::AddClient(TObject* client, std::function<void()> changed) {
  // Adding a client again replaces its callback, keeping one entry per client.
  RemoveClient(client);
  clients_.push_back({client, std::move(changed)});
}

void TAction::RemoveClient(TObject* client) {
  clients_.erase(
      std::remove_if(clients_.begin(), clients_.end(), [client](auto& c) { return c.obj == client; }),
      clients_.end());
}

TActionList::~TActionList() {
  BeginDestruction();
  // Clears each action's back pointer, so an action that outlives the list never tries to erase
  // itself from a freed vector.
  for (TAction* a : actions_) a->list_ = nullptr;
  actions_.clear();
}

bool TActionList::IsShortCut(TShortCut sc) {
  if (sc == scNone) return false;
  // Uses a copy because the handlers may change the list.
  auto copy = actions_;
  for (TAction* a : copy)
    if (a->ShortCut() == sc) {
      if (a->OnUpdate) a->OnUpdate(a);
      // A disabled match is skipped, and the search goes on to later actions with the same
      // shortcut.
      if (!a->Enabled()) continue;
      a->Execute();
      return true;
    }
  return false;
}

}  // namespace koa::vcl
