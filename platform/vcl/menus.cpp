/*
 * Implements short-cut encoding and text, the menu item tree and popup display. Each item keeps a
 * non-owning parent link and child list, which Insert, Remove and the destructor keep consistent.
 * An attached TAction pushes its state into the item through a client callback, and Notification
 * clears the link when the action goes away. TMenu::IsShortCut walks the tree depth first and
 * clicks the first match. TPopupMenu::Popup either asks PopupHook for an item or builds a
 * transient QMenu, maps the chosen QAction back to its item and clicks it.
 */
#include "platform/vcl/menus.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <algorithm>

#include "platform/vcl/actnlist.h"
#include "platform/vcl/bridge_p.h"

namespace koa::vcl {

namespace detail {
void HandleCallbackException(TObject* sender);
}

std::function<TMenuItem*(TPopupMenu*, int, int)> TPopupMenu::PopupHook;

TShortCut ShortCut(WORD key, TShiftState shift) {
  // Only keys that fit the low byte are accepted, since the modifier flags live in the high bits;
  // zero or any larger key gives scNone. E.g. 'S' with Ctrl gives 0x53 | 0x4000 = 0x4053.
  if (key == 0 || (key & 0xFF00)) return scNone;
  TShortCut sc = key;
  if (shift.Contains(ssShift)) sc |= scShift;
  if (shift.Contains(ssCtrl)) sc |= scCtrl;
  if (shift.Contains(ssAlt)) sc |= scAlt;
  return sc;
}

void ShortCutToKey(TShortCut sc, WORD& key, TShiftState& shift) {
  // Inverse of ShortCut. shift is reset first so its earlier contents don't survive.
  key = sc & 0xFF;
  shift = {};
  if (sc & scShift) shift.Include(ssShift);
  if (sc & scCtrl) shift.Include(ssCtrl);
  if (sc & scAlt) shift.Include(ssAlt);
}

std::string ShortCutToText(TShortCut sc) {
  if (sc == scNone) return {};
  std::string r;
  if (sc & scShift) r += "Shift+";
  if (sc & scCtrl) r += "Ctrl+";
  if (sc & scAlt) r += "Alt+";
  WORD k = sc & 0xFF;
  // Modifiers come first in a fixed Shift, Ctrl, Alt order. Digits and capitals stand for
  // themselves, and function keys are numbered from VK_F1, so 0x4074 gives Ctrl+F5.
  if ((k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z')) return r + char(k);
  if (k >= VK_F1 && k <= VK_F12) return r + "F" + std::to_string(k - VK_F1 + 1);
  switch (k) {
    case VK_RETURN:
      return r + "Enter";
    case VK_ESCAPE:
      return r + "Esc";
    case VK_SPACE:
      return r + "Space";
    case VK_LEFT:
      return r + "Left";
    case VK_RIGHT:
      return r + "Right";
    case VK_UP:
      return r + "Up";
    case VK_DOWN:
      return r + "Down";
    case VK_DELETE:
      return r + "Del";
    case VK_INSERT:
      return r + "Ins";
    case VK_HOME:
      return r + "Home";
    case VK_END:
      return r + "End";
    case VK_PRIOR:
      return r + "PgUp";
    case VK_NEXT:
      return r + "PgDn";
    case VK_TAB:
      return r + "Tab";
    case VK_BACK:
      return r + "BkSp";
    default:
      // Any other key shows as # and its decimal code, e.g. Alt with 0xBA gives Alt+#186.
      return r + "#" + std::to_string(k);
  }
}

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

TMenuItem::~TMenuItem() {
  // Detaches in both directions: children lose their parent link so their own destruction won't
  // call back into this item, and this item leaves its parent's list. Children are not freed here.
  BeginDestruction();
  if (action_) action_->RemoveClient(this);
  for (TMenuItem* i : items_) i->parent_ = nullptr;
  if (parent_) parent_->Remove(this);
}

void TMenuItem::SetCaption(const std::string& s) {
  caption_ = s;
}
void TMenuItem::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  // Checking a RadioItem unchecks radio siblings with the same GroupIndex by writing checked_
  // directly, so it does not recurse. Unchecking never touches siblings, and an item without a
  // parent has no group.
  if (v && RadioItem && parent_)
    for (TMenuItem* s : parent_->items_)
      if (s != this && s->RadioItem && s->GroupIndex == GroupIndex) s->checked_ = false;
}
void TMenuItem::SetEnabled(bool v) {
  enabled_ = v;
}
void TMenuItem::SetVisible(bool v) {
  visible_ = v;
}
void TMenuItem::SetShortCut(TShortCut s) {
  short_cut_ = s;
}
void TMenuItem::SetHint(const std::string& s) {
  hint_ = s;
}

void TMenuItem::SetAction(TAction* a) {
  // The old action first loses this item as a client. The new action's free notification lets
  // Notification null action_ when it is destroyed, and ActionChanged copies its state at once.
  if (a == action_) return;
  if (action_) {
    action_->RemoveClient(this);
    action_->RemoveFreeNotification(this);
  }
  action_ = a;
  if (a) {
    a->FreeNotification(this);
    a->AddClient(this, [this] { ActionChanged(); });
    ActionChanged();
  }
}

void TMenuItem::ActionChanged() {
  if (!action_) return;
  caption_ = action_->Caption();
  hint_ = action_->Hint();
  enabled_ = action_->Enabled();
  checked_ = action_->Checked();
  visible_ = action_->Visible();
  short_cut_ = action_->ShortCut();
  // Every displayed property is overwritten from the action, so Set calls made while an action is
  // attached last only until ActionChanged runs again.
  ImageIndex = action_->ImageIndex;
}

void TMenuItem::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == action_) action_ = nullptr;
}

TMenuItem* TMenuItem::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError("Menu index out of bounds");
  return items_[static_cast<std::size_t>(i)];
}

void TMenuItem::Add(TMenuItem* item) {
  Insert(Count(), item);
}

void TMenuItem::Insert(int index, TMenuItem* item) {
  if (!item) return;
  if (item->parent_) item->parent_->Remove(item);
  // Out-of-range indexes are clamped, not rejected. An item already under a parent is removed
  // first, so when moved within its own parent the index counts the list without it.
  index = std::clamp(index, 0, Count());
  items_.insert(items_.begin() + index, item);
  item->parent_ = this;
}

// Removing an item that is not in the list does nothing. The removed item is not freed.
void TMenuItem::Remove(TMenuItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  items_.erase(it);
  item->parent_ = nullptr;
}

void TMenuItem::Click() {
  if (!enabled_) return;
  // Disabled items do nothing. AutoCheck toggles only items without an action. With an action, a
  // set OnClick takes precedence, so Execute runs only when OnClick is empty.
  if (AutoCheck && !action_) SetChecked(!checked_);
  if (action_ && !OnClick) {
    action_->Execute();
    return;
  }
  if (OnClick) OnClick(this);
}

// The root item is created with the menu as its owner and is never shown itself; only its children
// form the menu.
TMenu::TMenu(TComponent* AOwner) : TComponent(AOwner), items_(new TMenuItem(this)) {}
TMenu::~TMenu() {
  BeginDestruction();
}

namespace {
TMenuItem* FindShortCut(TMenuItem* m, TShortCut sc) {
  for (int i = 0; i < m->Count(); ++i) {
    TMenuItem* it = m->Items(i);
    // Depth first in list order: a matching item is returned before its children are searched.
    // Disabled or hidden items are skipped, but their children are still searched.
    if (it->ShortCut() == sc && it->Enabled() && it->Visible()) return it;
    if (TMenuItem* sub = FindShortCut(it, sc)) return sub;
  }
  return nullptr;
}
}  // namespace

bool TMenu::IsShortCut(TShortCut sc) {
  // scNone is refused up front, because every item without a short cut holds scNone and would
  // otherwise match.
  if (sc == scNone) return false;
  TMenuItem* it = FindShortCut(items_, sc);
  if (!it) return false;
  it->Click();
  return true;
}

namespace {
void Build(QMenu* qm, TMenuItem* parent, std::vector<std::pair<QAction*, TMenuItem*>>& map) {
  for (int i = 0; i < parent->Count(); ++i) {
    TMenuItem* it = parent->Items(i);
    // Hidden items are left out together with their children. A caption of exactly "-" becomes a
    // separator. An item with children becomes a submenu that is not mapped, so it cannot be
    // chosen itself.
    if (!it->Visible()) continue;
    if (it->Caption() == "-") {
      qm->addSeparator();
      continue;
    }
    if (it->Count() > 0) {
      QMenu* sub = qm->addMenu(detail::QStr(it->Caption()));
      Build(sub, it, map);
      continue;
    }
    QAction* a = qm->addAction(detail::QStr(it->Caption()));
    a->setEnabled(it->Enabled());
    // Checkable whenever it can show a check, so a checked plain item still draws its mark. The
    // short cut is handed to QKeySequence as text from ShortCutToText.
    a->setCheckable(it->Checked() || it->AutoCheck || it->RadioItem);
    a->setChecked(it->Checked());
    if (it->ShortCut() != scNone) a->setShortcut(QKeySequence(detail::QStr(ShortCutToText(it->ShortCut()))));
    // Pairs each QAction with its item so Popup can map exec's result back. The QActions live only
    // as long as the QMenu.
    map.emplace_back(a, it);
  }
}
}  // namespace

void TPopupMenu::Popup(int X, int Y) {
  // OnPopup runs before the items are read, so handlers can adjust captions or visibility for this
  // showing.
  if (OnPopup) OnPopup(this);
  TMenuItem* chosen = nullptr;
  if (PopupHook) {
    chosen = PopupHook(this, X, Y);
  } else {
    QMenu qm;
    std::vector<std::pair<QAction*, TMenuItem*>> map;
    Build(&qm, Items(), map);
    // exec blocks until the menu closes and returns null when nothing was chosen, leaving chosen
    // null.
    QAction* a = qm.exec(QPoint(X, Y));
    for (auto& [qa, it] : map)
      if (qa == a) chosen = it;
  }
  if (chosen) {
    // The click runs after the QMenu is gone. Exceptions from it go to HandleCallbackException
    // instead of leaving Popup.
    try {
      chosen->Click();
    } catch (...) {
      detail::HandleCallbackException(chosen);
    }
  }
}

}  // namespace koa::vcl
