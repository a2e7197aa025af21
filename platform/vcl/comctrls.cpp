/*
 * Implements the tree view, the list view and the progress bar on Qt item widgets. The tree view
 * keeps its own node objects (roots, children, the selected node, the selection) mirrored into a
 * QTreeWidget, and each item holds its node's address so NodeOf can find the node again. Every
 * change made from code sets syncing_, so the widget signals it causes are ignored. User actions
 * flow back through the signal handlers and VetoSelectionModel, which asks OnChanging before the
 * current node moves. The list view keeps one TListItem per top-level row at the same index, and
 * UpdateRow copies an item's state into its row.
 */
#include "platform/vcl/comctrls.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>

#include "platform/vcl/bridge_p.h"
#include "platform/vcl/scroll_link.h"
#include "platform/vcl/stdctrls.h"

namespace koa::vcl {

namespace detail {
void HandleCallbackException(TObject* sender);
}
using detail::QStr;
using detail::StdStr;

namespace {
// This item data role holds the address of the node an item stands for. NodeOf reads it back.
constexpr int kNodeRole = Qt::UserRole + 1;

template <class F>
void Guarded(TObject* sender, F&& f) {
  try {
    f();
  } catch (...) {
    detail::HandleCallbackException(sender);
  }
}

// Builds an item's icon. When both a state picture and an image exist, they sit side by side in
// one picture, state first, as tall as the taller one. For example, two 16x16 pictures give a
// 32x16 icon.
QIcon Compose(const TImageList* state, int state_index, const TImageList* images, int index) {
  const QImage* s = state ? state->Image(state_index) : nullptr;
  const QImage* i = images ? images->Image(index) : nullptr;
  if (!s && !i) return QIcon();
  if (s && !i) return QIcon(QPixmap::fromImage(*s));
  if (!s && i) return QIcon(QPixmap::fromImage(*i));
  QImage both(s->width() + i->width(), std::max(s->height(), i->height()), QImage::Format_ARGB32);
  both.fill(Qt::transparent);
  QPainter p(&both);
  p.drawImage(0, 0, *s);
  p.drawImage(s->width(), 0, *i);
  p.end();
  return QIcon(QPixmap::fromImage(both));
}
}  // namespace

namespace {

// The item views of tree and list views: their own item layout is what hit tests measure.
class ItemTreeWidget : public QTreeWidget {
 public:
  // Exposes the view's protected option setup, so HitTest measures with the same option the view
  // paints with.
  void Option(QStyleOptionViewItem* o) const { initViewItemOption(o); }
};
class ItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::initStyleOption;
  using QStyledItemDelegate::QStyledItemDelegate;
};

// The delegate set here is what HitTest casts itemDelegate() to, so views made here must keep it.
QTreeWidget* NewItemView() {
  auto* tw = new ItemTreeWidget;
  tw->setItemDelegate(new ItemDelegate(tw));
  return tw;
}

// A tree node's item. Sorting goes through the model (a layout change), so an editor open on a
// child, the expanded branches, the current item and the selection all stay where they were; the
// order is the one the nodes were given.
class NodeItem : public QTreeWidgetItem {
 public:
  // The position AlphaSort assigns before asking Qt to sort. The comparison below uses nothing
  // else.
  int order = 0;
  bool operator<(const QTreeWidgetItem& other) const override {
    return order < static_cast<const NodeItem&>(other).order;
  }
};

// Hit test of a point (control coordinates) on a tree widget's items. state_width is the width of
// the state picture at the start of an item's decoration.
THitTests HitTest(QTreeWidget* tw, int x, int y, int state_width) {
  // The point arrives in control coordinates and is mapped into the viewport, past the frame and
  // the header.
  QPoint vp = tw->viewport()->mapFrom(tw, QPoint(x, y));
  const QRect area = tw->viewport()->rect();
  THitTests r;
  if (vp.y() < 0) r.Include(htAbove);
  if (vp.y() >= area.height()) r.Include(htBelow);
  if (vp.x() < 0) r.Include(htToLeft);
  if (vp.x() >= area.width()) r.Include(htToRight);
  // A point outside the viewport gets only its direction flags. For example, a point above and to
  // the left gives htAbove and htToLeft.
  if (!r.Empty()) return r;
  QTreeWidgetItem* it = tw->itemAt(vp);
  if (!it) return THitTests{htNowhere};
  // The first column holds the label, the check box and the decoration, so a hit in any column is
  // measured there.
  const QModelIndex index = tw->indexAt(vp).siblingAtColumn(0);
  const QRect item = tw->visualRect(index);
  QStyleOptionViewItem opt;
  static_cast<ItemTreeWidget*>(tw)->Option(&opt);
  static_cast<ItemDelegate*>(tw->itemDelegate())->initStyleOption(&opt, index);
  opt.rect = item;
  QStyle* st = tw->style();
  r.Include(htOnItem);
  if (vp.x() < item.left()) {
    // Left of the item's rectangle is indentation. The last indentation step is the expand button,
    // but only for an item with children. For example, with indentation 20 and item.left 40, x 25
    // on a parent is htOnButton and x 10 is htOnIndent.
    r.Include(it->childCount() > 0 && vp.x() >= item.left() - tw->indentation() ? htOnButton : htOnIndent);
    return r;
  }
  if (opt.features & QStyleOptionViewItem::HasCheckIndicator) {
    QRect check = st->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, tw);
    if (check.contains(vp)) return r.Include(htOnStateIcon);
  }
  if (opt.features & QStyleOptionViewItem::HasDecoration) {
    QRect deco = st->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, tw);
    // The state picture is the first state_width pixels of the decoration, since Compose puts it
    // first.
    if (deco.contains(vp)) return r.Include(vp.x() < deco.left() + state_width ? htOnStateIcon : htOnIcon);
  }
  QRect text = st->subElementRect(QStyle::SE_ItemViewItemText, &opt, tw);
  // The label ends at the text's drawn width plus 4 pixels. A point past that is htOnRight even
  // inside the item's rectangle.
  const int text_right = text.left() + tw->fontMetrics().horizontalAdvance(it->text(0)) + 4;
  return r.Include(vp.x() < text_right ? htOnLabel : htOnRight);
}

}  // namespace

// A selection model that asks the tree before the current node moves.
class VetoSelectionModel : public QItemSelectionModel {
 public:
  // Installed on the tree's widget in place of Qt's own selection model.
  VetoSelectionModel(QAbstractItemModel* model, TTreeView* tree) : QItemSelectionModel(model), tree_(tree) {}
  void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override;
  void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
    // After a refused move, the selection change Qt makes along with it is dropped too. Changes
    // made from code (syncing_) still pass.
    if (refused_ && !tree_->syncing_) return;
    QItemSelectionModel::select(index, command);
  }
  void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override {
    if (refused_ && !tree_->syncing_) return;
    QItemSelectionModel::select(selection, command);
  }

 private:
  TTreeView* tree_;
  bool refused_ = false;
};

class TreeBridge {
 public:
  static TTreeNode* NodeAt(TTreeView* t, const QModelIndex& index) {
    auto* tw = static_cast<QTreeWidget*>(t->Widget());
    QTreeWidgetItem* it = index.isValid() ? tw->itemFromIndex(index) : nullptr;
    return t->NodeOf(it);
  }
  static bool Ask(TTreeView* t, TTreeNode* n) {
    bool ok = true;
    // ok starts true, so an exception from OnChanging lets the move go ahead.
    Guarded(t, [&] { ok = t->CanChange(n); });
    return ok;
  }
  // In multi-select mode selection_ is rebuilt by the itemSelectionChanged handler instead.
  static void Accepted(TTreeView* t, TTreeNode* n) {
    t->selected_ = n;
    if (!t->multi_select_) {
      t->selection_.clear();
      if (n) t->selection_.push_back(n);
    }
    Guarded(t, [&] { t->Change(n); });
  }
  static TTreeNode* Node(const TTreeView* t, QTreeWidgetItem* it) { return t->NodeOf(it); }
  // Whether the node's label may open for typing now: not in a read-only tree, and not when
  // OnEditing refuses.
  static bool MayEdit(TTreeView* t, TTreeNode* n) {
    if (t->ReadOnly) return false;
    bool allow = true;
    Guarded(t, [&] {
      if (t->OnEditing) t->OnEditing(t, n, allow);
    });
    return allow;
  }
  static void SetEditable(TTreeView* t, QTreeWidgetItem* it, bool on) {
    // setFlags emits itemChanged. syncing_ keeps the tree's handler from taking it for an edited
    // text.
    t->syncing_ = true;
    it->setFlags(on ? it->flags() | Qt::ItemIsEditable : it->flags() & ~Qt::ItemIsEditable);
    t->syncing_ = false;
  }
};

namespace {

// The tree view's widget. A label opens for typing with F2 or with a click on the selected node
// (once the double-click time has passed without a second click: a double click expands or
// collapses the node and opens nothing), unless the tree is read-only or OnEditing refuses. The
// column is as wide as the widest label shown, so a deep or long label scrolls sideways instead of
// being cut short, and scrolling to a node brings its label into sight, not the column's start.
class TreeItemView final : public ItemTreeWidget {
 public:
  explicit TreeItemView(TTreeView* tree) : tree_(tree) {
    setItemDelegate(new ItemDelegate(this));
    // EditKeyPressed is the platform's edit key (F2); SelectedClicked is a click on the current
    // item.
    setEditTriggers(EditKeyPressed | SelectedClicked);
    setHorizontalScrollMode(ScrollPerPixel);
    // The column is not stretched, so updateGeometries alone decides its width.
    header()->setStretchLastSection(false);
    // The label last brought into sight stays in sight while the layout settles (the window shown,
    // the column grown, a scroll bar appearing), as long as the user has not scrolled since.
    QObject::connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
      // The label is shown again only if the scroll bar still stands where the last RevealLabel
      // left it, that is, if the user has not scrolled since.
      if (revealed_.isValid() && horizontalScrollBar()->value() == revealed_at_) RevealLabel(revealed_);
    });
    // A changed text or picture: the column is measured again once the changes of the moment are in.
    measure_.setSingleShot(true);
    // A zero single-shot timer fires after the current events are handled, so many data changes
    // lead to a single measurement.
    measure_.setInterval(0);
    QObject::connect(&measure_, &QTimer::timeout, this, [this] { updateGeometries(); });
  }
  bool Editing() const { return state() == EditingState; }
  using ItemTreeWidget::edit;
  // QTreeWidget::scrollToItem bypasses the override below.
  void Reveal(QTreeWidgetItem* it) { scrollTo(indexFromItem(it), EnsureVisible); }
  // Opens the label from code: OnEditing has been asked already.
  void Open(QTreeWidgetItem* it) {
    // granted_ tells edit() that OnEditing was already asked, leaving only the ReadOnly check.
    granted_ = true;
    editItem(it, 0);
    granted_ = false;
  }

  void scrollTo(const QModelIndex& index, ScrollHint hint) override {
    QScrollBar* h = horizontalScrollBar();
    // The base scrollTo may also jump sideways to the column's start. The old horizontal value is
    // restored and only the label is brought into sight.
    const int before = h->value();
    ItemTreeWidget::scrollTo(index, hint);
    if (!index.isValid()) return;
    h->setValue(before);
    RevealLabel(index.siblingAtColumn(0));
  }

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
    // The tree decides whether to edit only for the triggers the view was set up with, or for an
    // edit call from code (AllEditTriggers).
    const bool wanted = trigger == AllEditTriggers || (trigger & editTriggers()) != 0;
    if (wanted && index.isValid() && index.column() == 0 && state() != EditingState) {
      QTreeWidgetItem* it = itemFromIndex(index);
      TTreeNode* n = TreeBridge::Node(tree_, it);
      // A click only starts the wait for a double click: OnEditing is asked when the label opens.
      const bool may =
          n && (trigger == SelectedClicked || granted_ ? !tree_->ReadOnly : TreeBridge::MayEdit(tree_, n));
      // The editable flag is set before each attempt, so the base class opens an editor only when
      // the tree's current answer allows it.
      if (it) TreeBridge::SetEditable(tree_, it, may);
    }
    const bool was_editing = state() == EditingState;
    const bool result = ItemTreeWidget::edit(index, trigger, event);
    // Runs only on the change into the editing state, not for an edit that was already open.
    if (!was_editing && state() == EditingState) StartTyping(index);
    return result;
  }

  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override {
    ItemTreeWidget::closeEditor(editor, hint);
    // The column is measured again once the editor has closed, since the new text may be wider or
    // narrower.
    measure_.start();
  }

  void dataChanged(const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) override {
    ItemTreeWidget::dataChanged(first, last, roles);
    // While the timer is pending it is not restarted, so a burst of changes waits no longer than
    // the first.
    if (!measure_.isActive()) measure_.start();
  }

  void updateGeometries() override {
    // The column is at least the viewport's width and the widest label. While typing it reaches a
    // full viewport past typing_from_. For example, viewport 200, widest label 150 and
    // typing_from_ 80 give 280.
    int want = std::max(viewport()->width(), sizeHintForColumn(0));
    if (state() == EditingState) want = std::max(want, typing_from_ + viewport()->width());
    // The column is resized only when its width differs, since a resize leads to another geometry
    // update.
    if (header()->count() > 0 && header()->sectionSize(0) != want) header()->resizeSection(0, want);
    ItemTreeWidget::updateGeometries();
  }

 private:
  // Scrolls sideways so that the label (with the expand button before it) is in sight; one not
  // wholly in sight starts at the left edge, so it stays in sight when the view is made wider.
  void RevealLabel(const QModelIndex& label) {
    QScrollBar* h = horizontalScrollBar();
    revealed_ = label;
    revealed_at_ = h->value();
    const QRect r = visualRect(label);  // viewport coordinates, right of the indentation
    // The label has no valid rectangle when it is not laid out, for example when a parent is
    // collapsed, and nothing is scrolled.
    if (!r.isValid()) return;
    QStyleOptionViewItem opt;
    initViewItemOption(&opt);
    const int width = itemDelegateForIndex(label)->sizeHint(opt, label).width();
    // left and right are in content coordinates (viewport position plus scroll value). For
    // example, r.left 60, indentation 20 and scroll 0 give left 40, so the expand button is shown
    // too.
    const int left = std::max(0, r.left() - indentation() + h->value());
    const int right = r.left() + width + h->value();
    // A label that is already wholly in sight causes no scroll.
    if (left >= h->value() && right <= h->value() + viewport()->width()) return;
    h->setValue(left);  // as far as the view can scroll now
    // The scroll bar clamps the value to its range, so the value actually reached is stored for
    // the rangeChanged check.
    revealed_at_ = h->value();
  }

  // The label being typed starts at the left edge, its field reaching across the view, so that a
  // name longer than the old one stays in sight as it is typed.
  void StartTyping(const QModelIndex& index) {
    const QRect r = visualRect(index);
    if (!r.isValid()) return;
    // Stored in content coordinates, so it still marks the label's start after scrolling.
    typing_from_ = std::max(0, r.left() - indentation() + horizontalScrollBar()->value());
    // The column is widened first so the scroll range can reach typing_from_.
    updateGeometries();
    horizontalScrollBar()->setValue(typing_from_);
    updateEditorGeometries();
  }

  TTreeView* tree_;
  bool granted_ = false;
  int typing_from_ = 0;
  QTimer measure_;
  QPersistentModelIndex revealed_;
  int revealed_at_ = 0;
};
}  // namespace

void VetoSelectionModel::setCurrentIndex(const QModelIndex& index,
                                         QItemSelectionModel::SelectionFlags command) {
  // Moves made from code pass through without asking.
  if (tree_->syncing_) {
    QItemSelectionModel::setCurrentIndex(index, command);
    return;
  }
  TTreeNode* n = TreeBridge::NodeAt(tree_, index);
  // Only a move to a different node is asked about. A refusal leaves the current item where it was
  // and marks refused_, so the select calls that come with the move are dropped.
  if (n != tree_->Selected() && !TreeBridge::Ask(tree_, n)) {
    refused_ = true;
    return;
  }
  refused_ = false;
  const bool moved = n != tree_->Selected();
  QItemSelectionModel::setCurrentIndex(index, command);
  // The widget's current item has moved by the time OnChange runs.
  if (moved) TreeBridge::Accepted(tree_, n);
}

// ---- TTreeNode ----

TTreeNode::TTreeNode(TTreeView* tree, TTreeNode* parent) : tree_(tree), parent_(parent) {}

TTreeNode::~TTreeNode() {
  // Frees the node objects of the whole subtree. Widget items are removed in TTreeNodes::Delete.
  for (TTreeNode* c : children_) delete c;
}

void TTreeNode::SetText(const std::string& s) {
  text_ = s;
  tree_->UpdateItem(this);
}
void TTreeNode::SetImageIndex(int i) {
  image_index_ = i;
  tree_->UpdateItem(this);
}
void TTreeNode::SetSelectedIndex(int i) {
  selected_index_ = i;
  tree_->UpdateItem(this);
}
void TTreeNode::SetStateIndex(int i) {
  state_index_ = i;
  tree_->UpdateItem(this);
}

TTreeNode* TTreeNode::Item(int i) const {
  if (i < 0 || i >= Count()) throw EListError("Tree node index out of bounds");
  return children_[static_cast<std::size_t>(i)];
}

int TTreeNode::Index() const {
  // The node's position among its siblings. A node that is not in the list gets the list's size.
  auto& sib = tree_->nodes_.Siblings(parent_);
  return static_cast<int>(std::find(sib.begin(), sib.end(), this) - sib.begin());
}

int TTreeNode::Level() const {
  int l = 0;
  for (TTreeNode* p = parent_; p; p = p->parent_) ++l;
  return l;
}

// The node's position in a depth-first walk from the first root, counted one node at a time.
int TTreeNode::AbsoluteIndex() const {
  int i = 0;
  for (TTreeNode* n = tree_->nodes_.GetFirstNode(); n; n = n->GetNext(), ++i)
    if (n == this) return i;
  return -1;
}

TTreeNode* TTreeNode::GetNextSibling() const {
  auto& sib = tree_->nodes_.Siblings(parent_);
  int i = Index();
  return i + 1 < static_cast<int>(sib.size()) ? sib[static_cast<std::size_t>(i + 1)] : nullptr;
}

TTreeNode* TTreeNode::GetPrevSibling() const {
  int i = Index();
  return i > 0 ? tree_->nodes_.Siblings(parent_)[static_cast<std::size_t>(i - 1)] : nullptr;
}

TTreeNode* TTreeNode::GetNext() const {
  // Depth-first order: first child, otherwise the next sibling of the node or of its nearest
  // ancestor that has one. For A(B,C), D the order is A, B, C, D.
  if (!children_.empty()) return children_.front();
  for (const TTreeNode* n = this; n; n = n->parent_)
    if (TTreeNode* s = n->GetNextSibling()) return s;
  return nullptr;
}

void TTreeNode::SetExpanded(bool v) {
  if (v == expanded_) return;
  bool allow = true;
  if (v && tree_->OnExpanding) tree_->OnExpanding(tree_, this, allow);
  if (!v && tree_->OnCollapsing) tree_->OnCollapsing(tree_, this, allow);
  // OnExpanding or OnCollapsing can set allow to false and keep the node as it is.
  if (!allow) return;
  expanded_ = v;
  // syncing_ keeps the itemExpanded/itemCollapsed signals from running the handlers a second time.
  tree_->syncing_ = true;
  if (item_) item_->setExpanded(v);
  tree_->syncing_ = false;
  if (v && tree_->OnExpanded) tree_->OnExpanded(tree_, this);
  if (!v && tree_->OnCollapsed) tree_->OnCollapsed(tree_, this);
}

void TTreeNode::Expand(bool recurse) {
  SetExpanded(true);
  if (recurse)
    for (TTreeNode* c : children_) c->Expand(true);
}

void TTreeNode::Collapse(bool recurse) {
  SetExpanded(false);
  if (recurse)
    for (TTreeNode* c : children_) c->Collapse(true);
}

bool TTreeNode::Selected() const {
  return tree_->selected_ == this;
}

void TTreeNode::SetSelected(bool v) {
  if (v)
    tree_->SetSelected(this);
  else if (Selected())
    tree_->SetSelected(nullptr);
}

void TTreeNode::MakeVisible() {
  // Ancestors are expanded from the nearest one upward, and each may be refused by its handler,
  // before the item is scrolled into sight.
  for (TTreeNode* p = parent_; p; p = p->parent_) p->SetExpanded(true);
  if (item_) static_cast<TreeItemView*>(tree_->Widget())->Reveal(item_);
}

void TTreeNode::Delete() {
  tree_->nodes_.Delete(this);
}

void TTreeNode::DeleteChildren() {
  while (!children_.empty()) tree_->nodes_.Delete(children_.back());
  SetHasChildren(false);
}

void TTreeNode::SetHasChildren(bool v) {
  has_children_ = v;
  if (!item_) return;
  tree_->syncing_ = true;
  // ShowIndicator shows an expand button even when the item has no child items yet.
  item_->setChildIndicatorPolicy(v ? QTreeWidgetItem::ShowIndicator
                                   : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  tree_->syncing_ = false;
}

void TTreeNode::AlphaSort(bool recurse) {
  // OnCompare decides when it is set (a negative result means a before b). Otherwise the texts are
  // compared by locale.
  auto less = [this](TTreeNode* a, TTreeNode* b) {
    if (tree_->OnCompare) {
      int c = 0;
      tree_->OnCompare(tree_, a, b, 0, c);
      return c < 0;
    }
    return QString::localeAwareCompare(QStr(a->text_), QStr(b->text_)) < 0;
  };
  std::stable_sort(children_.begin(), children_.end(), less);
  // The widget's items take the order of children_ through their order fields. Sorting is skipped
  // for fewer than two items.
  if (item_ && item_->childCount() > 1) {
    for (std::size_t i = 0; i < children_.size(); ++i)
      if (children_[i]->item_) static_cast<NodeItem*>(children_[i]->item_)->order = static_cast<int>(i);
    tree_->syncing_ = true;
    item_->sortChildren(0, Qt::AscendingOrder);
    tree_->syncing_ = false;
  }
  if (recurse)
    for (TTreeNode* c : children_) c->AlphaSort(true);
}

void TTreeNode::EditText() {
  // EditText asks MayEdit itself and then opens through Open, so edit() does not ask OnEditing a
  // second time.
  if (!item_ || !TreeBridge::MayEdit(tree_, this)) return;
  auto* tw = static_cast<TreeItemView*>(tree_->Widget());
  tw->setFocus();
  tw->Open(item_);
}

TRect TTreeNode::DisplayRect(bool) const {
  if (!item_) return {};
  auto* tw = static_cast<QTreeWidget*>(tree_->Widget());
  QRect r = tw->visualItemRect(item_);
  // visualItemRect is in viewport coordinates and is mapped to the control's.
  QPoint o = tw->viewport()->mapTo(tw, r.topLeft());
  return Bounds(o.x(), o.y(), r.width(), r.height());
}

// ---- TTreeNodes ----

TTreeNodes::~TTreeNodes() {
  for (TTreeNode* n : roots_) delete n;
  roots_.clear();
}

// Counts every node, expanded or not, by walking the whole tree.
int TTreeNodes::Count() const {
  int n = 0;
  for (TTreeNode* r = GetFirstNode(); r; r = r->GetNext()) ++n;
  return n;
}

TTreeNode* TTreeNodes::Item(int index) const {
  int i = 0;
  for (TTreeNode* r = GetFirstNode(); r; r = r->GetNext(), ++i)
    if (i == index) return r;
  throw EListError("Tree node index out of bounds");
}

TTreeNode* TTreeNodes::Attach(TTreeNode* parent, int index, const std::string& s, void* data) {
  auto* n = new TTreeNode(tree_, parent);
  n->text_ = s;
  n->Data = data;
  auto& sib = Siblings(parent);
  // An out-of-range index is clamped. For example, index 10 with 3 siblings appends the node at 3.
  index = std::clamp(index, 0, static_cast<int>(sib.size()));
  sib.insert(sib.begin() + index, n);
  auto* tw = static_cast<QTreeWidget*>(tree_->Widget());
  auto* item = new NodeItem;
  // The node's address in the item is what NodeOf reads back.
  item->setData(0, kNodeRole, QVariant::fromValue<void*>(n));
  n->item_ = item;
  tree_->syncing_ = true;
  if (parent && parent->item_)
    parent->item_->insertChild(index, item);
  else
    tw->insertTopLevelItem(index, item);
  tree_->syncing_ = false;
  // Text and icon are set once the item is in the widget.
  tree_->UpdateItem(n);
  return n;
}

TTreeNode* TTreeNodes::Add(TTreeNode* sibling, const std::string& s) {
  return AddObject(sibling, s, nullptr);
}
TTreeNode* TTreeNodes::AddObject(TTreeNode* sibling, const std::string& s, void* data) {
  // Appends after the last sibling of the given node. A null sibling appends at the root level.
  TTreeNode* parent = sibling ? sibling->parent_ : nullptr;
  return Attach(parent, static_cast<int>(Siblings(parent).size()), s, data);
}
TTreeNode* TTreeNodes::AddChild(TTreeNode* parent, const std::string& s) {
  return AddChildObject(parent, s, nullptr);
}
TTreeNode* TTreeNodes::AddChildObject(TTreeNode* parent, const std::string& s, void* data) {
  return Attach(parent, static_cast<int>(Siblings(parent).size()), s, data);
}
TTreeNode* TTreeNodes::Insert(TTreeNode* sibling, const std::string& s) {
  TTreeNode* parent = sibling ? sibling->parent_ : nullptr;
  // Inserts before the given sibling, or as the first root when it is null.
  return Attach(parent, sibling ? sibling->Index() : 0, s, nullptr);
}

void TTreeNodes::Delete(TTreeNode* node) {
  if (!node) return;
  while (!node->children_.empty()) Delete(node->children_.back());
  // OnDeletion runs, and the node leaves the selection, while it is still in its siblings list.
  tree_->NodeRemoved(node);
  auto& sib = Siblings(node->parent_);
  sib.erase(std::remove(sib.begin(), sib.end(), node), sib.end());
  tree_->syncing_ = true;
  // Deleting the item can move the widget's current item and selection. syncing_ keeps those
  // signals from reaching the tree's handlers.
  delete node->item_;
  node->item_ = nullptr;
  tree_->syncing_ = false;
  delete node;
}

void TTreeNodes::Clear() {
  while (!roots_.empty()) Delete(roots_.back());
}

void TTreeNodes::BeginUpdate() {
  // These calls are not counted, so the first EndUpdate turns painting back on even after nested
  // BeginUpdate calls.
  tree_->Widget()->setUpdatesEnabled(false);
}
void TTreeNodes::EndUpdate() {
  tree_->Widget()->setUpdatesEnabled(true);
}

// ---- TTreeView ----

TTreeView::TTreeView(TComponent* AOwner) : TWinControl(AOwner), nodes_(this) {
  auto* tw = new TreeItemView(this);
  tw->setHeaderHidden(true);
  tw->setColumnCount(1);
  SetWidget(tw);
  // Mouse events land on the viewport, so its events are routed to the control too.
  if (auto* b = bridge_) b->Watch(tw->viewport());
  auto* old = tw->selectionModel();
  // The view does not delete the selection model it replaces, so the old one is deleted here.
  tw->setSelectionModel(new VetoSelectionModel(tw->model(), this));
  delete old;
  TabStop = true;
  tw->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 121, 97);
  QObject::connect(tw, &QTreeWidget::itemSelectionChanged, [this] {
    // In single-select mode selection_ is kept by TreeBridge::Accepted, not here.
    if (!syncing_ && multi_select_) SyncSelectionFromWidget();
  });
  // The user's expansion reaches the node before anything is drawn: OnExpanding (which may fill the
  // node or refuse) runs first and a refusal puts the item back.
  QObject::connect(tw, &QTreeWidget::itemExpanded, [this](QTreeWidgetItem* it) {
    if (syncing_) return;
    if (TTreeNode* n = NodeOf(it)) {
      Guarded(this, [&] {
        bool allow = true;
        if (OnExpanding) OnExpanding(this, n, allow);
        // A refusal, or a handler that deleted the node (item_ null), undoes the widget's
        // expansion, since it has already happened.
        if (!allow || !n->item_) {
          syncing_ = true;
          if (n->item_) n->item_->setExpanded(false);
          syncing_ = false;
          return;
        }
        n->expanded_ = true;
        if (OnExpanded) OnExpanded(this, n);
      });
    }
  });
  QObject::connect(tw, &QTreeWidget::itemCollapsed, [this](QTreeWidgetItem* it) {
    if (syncing_) return;
    if (TTreeNode* n = NodeOf(it)) {
      Guarded(this, [&] {
        bool allow = true;
        if (OnCollapsing) OnCollapsing(this, n, allow);
        if (!allow || !n->item_) {
          syncing_ = true;
          if (n->item_) n->item_->setExpanded(true);
          syncing_ = false;
          return;
        }
        n->expanded_ = false;
        if (OnCollapsed) OnCollapsed(this, n);
      });
    }
  });
  // An edited text goes through OnEdited, which may change it.
  QObject::connect(tw, &QTreeWidget::itemChanged, [this](QTreeWidgetItem* it, int column) {
    if (syncing_ || column != 0) return;
    TTreeNode* n = NodeOf(it);
    if (!n) return;
    std::string s = StdStr(it->text(0));
    // An unchanged text, for example from an editor closed without typing, causes no OnEdited.
    if (s == n->text_) return;
    Guarded(this, [&] {
      // OnEdited takes the text by reference and may replace it before it is stored.
      if (OnEdited) OnEdited(this, n, s);
    });
    if (!n->item_) return;  // the handler deleted the node
    n->text_ = s;
    syncing_ = true;
    // The editable flag is cleared again. The next edit attempt sets it afresh.
    n->item_->setFlags(n->item_->flags() & ~Qt::ItemIsEditable);
    syncing_ = false;
    UpdateItem(n);
  });
  // After the view has closed the editor (kept or cancelled).
  QObject::connect(
      tw->itemDelegate(), &QAbstractItemDelegate::closeEditor, tw,
      [this] {
        if (OnEditEnd) Guarded(this, [&] { OnEditEnd(this); });
      },
      Qt::QueuedConnection);
}

bool TTreeView::IsEditing() const {
  auto* tw = static_cast<TreeItemView*>(widget_);
  return tw && tw->Editing();
}

TTreeView::~TTreeView() {
  // Set before the nodes are cleared, so no widget signal reaches the handlers and no stale
  // selected node is kept.
  syncing_ = true;
  selected_ = nullptr;
  nodes_.Clear();
}

TTreeNode* TTreeView::NodeOf(QTreeWidgetItem* item) const {
  if (!item) return nullptr;
  return static_cast<TTreeNode*>(item->data(0, kNodeRole).value<void*>());
}

void TTreeView::UpdateItem(TTreeNode* n) {
  if (!n->item_) return;
  syncing_ = true;
  n->item_->setText(0, QStr(n->text_));
  n->item_->setIcon(0, Compose(state_images_, n->state_index_, images_, n->image_index_));
  syncing_ = false;
}

void TTreeView::SetImages(TImageList* l) {
  if (images_) images_->RemoveFreeNotification(this);
  images_ = l;
  if (l) {
    l->FreeNotification(this);
    // With state images the icon is twice as wide, since Compose puts the two pictures side by
    // side. For example, a 16x16 list gives a 32x16 icon.
    static_cast<QTreeWidget*>(widget_)->setIconSize(QSize(l->Width() * (state_images_ ? 2 : 1), l->Height()));
  }
  // Every node's icon is rebuilt with the new lists.
  for (TTreeNode* n = nodes_.GetFirstNode(); n; n = n->GetNext()) UpdateItem(n);
}

void TTreeView::SetStateImages(TImageList* l) {
  if (state_images_) state_images_->RemoveFreeNotification(this);
  state_images_ = l;
  if (l) l->FreeNotification(this);
  // SetImages is run again to resize the icon for the changed pair and rebuild the icons.
  SetImages(images_);
}

void TTreeView::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // Cleared when the component they point to goes away.
  if (AComponent == images_) images_ = nullptr;
  if (AComponent == state_images_) state_images_ = nullptr;
  if (scroll_link_) scroll_link_->Forget(AComponent);
}

void TTreeView::SetScrollBars(TScrollBar* Horizontal, TScrollBar* Vertical) {
  if (!scroll_link_) scroll_link_ = std::make_unique<detail::ScrollBarLink>();
  // Bars that are no longer used stop notifying this tree. A bar that stays bound keeps its link.
  for (TScrollBar* bar : {scroll_link_->Horizontal(), scroll_link_->Vertical()})
    if (bar && bar != Horizontal && bar != Vertical) bar->RemoveFreeNotification(this);
  for (TScrollBar* bar : {Horizontal, Vertical})
    if (bar) bar->FreeNotification(this);
  scroll_link_->Bind(static_cast<QAbstractScrollArea*>(widget_), Horizontal, Vertical);
}

TScrollBar* TTreeView::HorzScrollBar() const {
  return scroll_link_ ? scroll_link_->Horizontal() : nullptr;
}
TScrollBar* TTreeView::VertScrollBar() const {
  return scroll_link_ ? scroll_link_->Vertical() : nullptr;
}

void TTreeView::NodeRemoved(TTreeNode* node) {
  // OnDeletion is not called while the tree is being destroyed. The node still leaves the
  // selection.
  if (OnDeletion && !Destroying()) Guarded(this, [&] { OnDeletion(this, node); });
  selection_.erase(std::remove(selection_.begin(), selection_.end(), node), selection_.end());
  if (selected_ == node) {
    selected_ = nullptr;
  }
}

bool TTreeView::CanChange(TTreeNode* node) {
  bool allow = true;
  if (OnChanging) OnChanging(this, node, allow);
  return allow;
}

void TTreeView::Change(TTreeNode* node) {
  if (OnChange) OnChange(this, node);
}

void TTreeView::SetSelected(TTreeNode* node) {
  // Selecting the node that is already selected asks nothing and fires nothing.
  if (node == selected_) return;
  if (!CanChange(node)) return;
  auto* tw = static_cast<QTreeWidget*>(widget_);
  // syncing_ makes VetoSelectionModel pass the move without asking OnChanging a second time.
  syncing_ = true;
  if (node && node->item_) {
    tw->setCurrentItem(node->item_);
  } else {
    tw->selectionModel()->clearSelection();
    tw->setCurrentItem(nullptr);
  }
  syncing_ = false;
  selected_ = node;
  selection_.clear();
  if (node) selection_.push_back(node);
  Change(node);
}

void TTreeView::SetMultiSelect(bool v) {
  multi_select_ = v;
  static_cast<QTreeWidget*>(widget_)->setSelectionMode(v ? QAbstractItemView::ExtendedSelection
                                                         : QAbstractItemView::SingleSelection);
}

TTreeNode* TTreeView::Selections(int i) const {
  if (i < 0 || i >= SelectionCount()) throw EListError("Selection index out of bounds");
  return selection_[static_cast<std::size_t>(i)];
}

void TTreeView::SyncSelectionFromWidget() {
  // Keep the order of what stays selected; what is new follows in tree order.
  std::vector<TTreeNode*> next;
  for (TTreeNode* n : selection_)
    if (n->item_ && n->item_->isSelected()) next.push_back(n);
  for (TTreeNode* n = nodes_.GetFirstNode(); n; n = n->GetNext())
    if (n->item_ && n->item_->isSelected() && std::find(next.begin(), next.end(), n) == next.end())
      next.push_back(n);
  selection_ = std::move(next);
}

void TTreeView::Select(const std::vector<TTreeNode*>& nodes) {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  std::vector<TTreeNode*> chosen;
  for (TTreeNode* n : nodes) {
    // Null nodes, nodes without an item and repeats are skipped.
    if (!n || !n->item_ || std::find(chosen.begin(), chosen.end(), n) != chosen.end()) continue;
    // In single-select mode only the first accepted node is kept.
    if (!multi_select_ && !chosen.empty()) break;
    // Each new node is asked about through OnChanging. Refused nodes are skipped and the rest stay
    // selected.
    if (n != selected_ && !CanChange(n)) continue;
    chosen.push_back(n);
  }
  syncing_ = true;
  tw->selectionModel()->clearSelection();
  for (TTreeNode* n : chosen) n->item_->setSelected(true);
  // NoUpdate moves the current item without touching the selection set just above.
  if (!chosen.empty()) tw->setCurrentItem(chosen.back()->item_, 0, QItemSelectionModel::NoUpdate);
  syncing_ = false;
  selection_ = chosen;
  // OnChange runs once for each chosen node in order, and selected_ ends on the last one.
  for (TTreeNode* n : chosen) {
    selected_ = n;
    Change(n);
  }
}

void TTreeView::ClearSelection() {
  // Neither OnChanging nor OnChange runs here.
  auto* tw = static_cast<QTreeWidget*>(widget_);
  syncing_ = true;
  tw->selectionModel()->clearSelection();
  syncing_ = false;
  selection_.clear();
  selected_ = nullptr;
}

void TTreeView::FullExpand() {
  // GetNext walks into collapsed branches too, so every node with children is expanded, including
  // ones a collapsed ancestor hides.
  for (TTreeNode* n = nodes_.GetFirstNode(); n; n = n->GetNext())
    if (n->HasChildren()) n->SetExpanded(true);
}

void TTreeView::FullCollapse() {
  for (TTreeNode* n = nodes_.GetFirstNode(); n; n = n->GetNext())
    if (n->HasChildren()) n->SetExpanded(false);
}

TTreeNode* TTreeView::GetNodeAt(int x, int y) const {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  QPoint vp = tw->viewport()->mapFrom(tw, QPoint(x, y));
  return NodeOf(tw->itemAt(vp));
}

THitTests TTreeView::GetHitTestInfoAt(int x, int y) const {
  return HitTest(static_cast<QTreeWidget*>(widget_), x, y, state_images_ ? state_images_->Width() : 0);
}

TTreeNode* TTreeView::TopItem() const {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  // itemAt takes viewport coordinates, so this is the first row at the view's top.
  return NodeOf(tw->itemAt(QPoint(1, 1)));
}

// ---- list view ----

void TListColumn::SetCaption(const std::string& s) {
  caption_ = s;
  // A caption change rebuilds the header labels and refreshes every row.
  if (view_) view_->Rebuild();
}

void TListColumn::SetWidth(int w) {
  width_ = w;
  if (view_) static_cast<QTreeWidget*>(view_->Widget())->setColumnWidth(index_, w);
}

TListColumns::~TListColumns() {
  Clear();
}

TListColumn* TListColumns::Add() {
  auto* c = new TListColumn;
  c->view_ = view_;
  // The column's position when it was added, used for its widget column.
  c->index_ = Count();
  columns_.push_back(c);
  view_->Rebuild();
  return c;
}

TListColumn* TListColumns::Items(int i) const {
  if (i < 0 || i >= Count()) throw EListError("Column index out of bounds");
  return columns_[static_cast<std::size_t>(i)];
}

void TListColumns::Clear() {
  for (auto* c : columns_) delete c;
  columns_.clear();
}

TListItem::TListItem(TListView* view) : view_(view) {
  // Changes to the sub-item list refresh the row.
  sub_items_.OnChange = [this](TObject*) { view_->UpdateRow(this); };
}

void TListItem::SetCaption(const std::string& s) {
  caption_ = s;
  view_->UpdateRow(this);
  if (view_->OnChange) view_->OnChange(view_, this, ctText);
}

void TListItem::SetImageIndex(int i) {
  image_index_ = i;
  view_->UpdateRow(this);
}

void TListItem::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  view_->UpdateRow(this);
  if (view_->OnChange) view_->OnChange(view_, this, ctState);
  if (view_->OnItemChecked) view_->OnItemChecked(view_, this);
}

void TListItem::SetSelected(bool v) {
  if (v == selected_) return;
  if (v && !view_->multi_select_) {
    // In single-select mode the other selected items are deselected first, each with its
    // OnSelectItem, before this one is selected.
    for (TListItem* o : view_->items_.items_)
      if (o != this && o->selected_) o->SetSelected(false);
  }
  selected_ = v;
  view_->UpdateRow(this);
  view_->DoSelectItem(this, v);
}

bool TListItem::Focused() const {
  return view_->focused_ == this;
}
void TListItem::SetFocused(bool v) {
  view_->SetItemFocused(v ? this : nullptr);
}
int TListItem::Index() const {
  return view_->items_.IndexOf(this);
}

void TListItem::MakeVisible(bool) {
  auto* tw = static_cast<QTreeWidget*>(view_->Widget());
  int i = Index();
  // Items and rows share indices, so the row is found by the item's index.
  if (i >= 0 && i < tw->topLevelItemCount()) tw->scrollToItem(tw->topLevelItem(i));
}

TRect TListItem::DisplayRect() const {
  auto* tw = static_cast<QTreeWidget*>(view_->Widget());
  int i = Index();
  if (i < 0 || i >= tw->topLevelItemCount()) return {};
  QRect r = tw->visualItemRect(tw->topLevelItem(i));
  QPoint o = tw->viewport()->mapTo(tw, r.topLeft());
  return Bounds(o.x(), o.y(), r.width(), r.height());
}

void TListItem::Update() {
  view_->UpdateRow(this);
}

TListItems::~TListItems() {
  for (auto* i : items_) delete i;
  items_.clear();
}

TListItem* TListItems::Add() {
  return Insert(Count());
}

TListItem* TListItems::Insert(int index) {
  index = std::clamp(index, 0, Count());
  auto* it = new TListItem(view_);
  // The row is inserted at the same index as the item, which keeps the two lists in step.
  items_.insert(items_.begin() + index, it);
  auto* tw = static_cast<QTreeWidget*>(view_->Widget());
  view_->syncing_ = true;
  tw->insertTopLevelItem(index, new QTreeWidgetItem);
  view_->syncing_ = false;
  view_->UpdateRow(it);
  return it;
}

TListItem* TListItems::Item(int i) const {
  if (i < 0 || i >= Count()) throw EListError("List item index out of bounds");
  return items_[static_cast<std::size_t>(i)];
}

int TListItems::IndexOf(const TListItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TListItems::Delete(int i) {
  TListItem* it = Item(i);
  // OnDeletion runs while the item is still in the list and in the view.
  if (view_->OnDeletion) view_->OnDeletion(view_, it);
  if (view_->focused_ == it) view_->focused_ = nullptr;
  items_.erase(items_.begin() + i);
  auto* tw = static_cast<QTreeWidget*>(view_->Widget());
  view_->syncing_ = true;
  // takeTopLevelItem removes the row and hands it back, so it is deleted here.
  delete tw->takeTopLevelItem(i);
  view_->syncing_ = false;
  delete it;
}

void TListItems::Clear() {
  while (!items_.empty()) Delete(Count() - 1);
}

void TListItems::BeginUpdate() {
  // Calls are counted here, so painting resumes only at the outermost EndUpdate.
  if (view_->update_count_++ == 0) view_->Widget()->setUpdatesEnabled(false);
}
void TListItems::EndUpdate() {
  if (view_->update_count_ > 0 && --view_->update_count_ == 0) view_->Widget()->setUpdatesEnabled(true);
}

class ListBridge {
 public:
  static void Connect(TListView* v, QTreeWidget* tw) {
    QObject::connect(tw, &QTreeWidget::itemSelectionChanged, [v] {
      // Selection changes by the user are copied from the rows to the items.
      if (!v->syncing_) Guarded(v, [v] { v->SyncSelectionFromWidget(); });
    });
    QObject::connect(tw, &QTreeWidget::itemChanged, [v, tw](QTreeWidgetItem* qi, int col) {
      // Check boxes are read only when the view has them. A row's index picks its item.
      if (v->syncing_ || col != 0 || !v->checkboxes_) return;
      int i = tw->indexOfTopLevelItem(qi);
      if (i < 0 || i >= v->items_.Count()) return;
      TListItem* it = v->items_.Item(i);
      bool on = qi->checkState(0) == Qt::Checked;
      // SetChecked runs only when the state differs, so its events fire once.
      if (on != it->checked_) Guarded(v, [&] { it->SetChecked(on); });
    });
    QObject::connect(tw, &QTreeWidget::currentItemChanged, [v, tw](QTreeWidgetItem* cur, QTreeWidgetItem*) {
      if (v->syncing_) return;
      int i = cur ? tw->indexOfTopLevelItem(cur) : -1;
      // The widget's current row is tracked as the focused item, and no handler runs.
      v->focused_ = i >= 0 && i < v->items_.Count() ? v->items_.Item(i) : nullptr;
    });
  }
};

TListView::TListView(TComponent* AOwner) : TWinControl(AOwner), columns_(this), items_(this) {
  auto* tw = NewItemView();
  // A flat list: no branch decoration before the rows.
  tw->setRootIsDecorated(false);
  tw->setUniformRowHeights(true);
  tw->setSelectionBehavior(QAbstractItemView::SelectRows);
  tw->setSelectionMode(QAbstractItemView::SingleSelection);
  SetWidget(tw);
  if (auto* b = bridge_) b->Watch(tw->viewport());
  TabStop = true;
  tw->setFocusPolicy(Qt::StrongFocus);
  SetBounds(0, 0, 250, 150);
  ListBridge::Connect(this, tw);
  Rebuild();
}

TListView::~TListView() {
  syncing_ = true;
  // Handlers are dropped so that clearing the items calls no user code during destruction.
  OnDeletion = nullptr;
  OnSelectItem = nullptr;
  items_.Clear();
}

void TListView::Rebuild() {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  syncing_ = true;
  // The widget always has at least one column. With no columns defined it shows one untitled
  // column.
  const int n = std::max(1, columns_.Count());
  tw->setColumnCount(n);
  QStringList labels;
  for (int i = 0; i < columns_.Count(); ++i) labels << QStr(columns_.Items(i)->Caption());
  if (labels.isEmpty()) labels << QString();
  tw->setHeaderLabels(labels);
  for (int i = 0; i < columns_.Count(); ++i) tw->setColumnWidth(i, columns_.Items(i)->Width());
  // Headers show only in vsReport with show_headers_ set.
  tw->setHeaderHidden(view_style_ != vsReport || !show_headers_);
  syncing_ = false;
  // Every row is refreshed after syncing_ is reset, since UpdateRow sets and clears syncing_
  // itself.
  for (auto* it : items_.items_) UpdateRow(it);
}

void TListView::UpdateRow(TListItem* item) {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  int i = items_.IndexOf(item);
  // The row at the item's index is refreshed. An item without a row is skipped.
  if (i < 0 || i >= tw->topLevelItemCount()) return;
  QTreeWidgetItem* qi = tw->topLevelItem(i);
  syncing_ = true;
  qi->setText(0, QStr(item->caption_));
  // Sub-item c fills column c + 1, after the caption in column 0.
  for (int c = 0; c < item->sub_items_.Count(); ++c) qi->setText(c + 1, QStr(item->sub_items_.Strings(c)));
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // With state pictures the picture is the check box and only code changes it: a row the widget
  // toggled itself on release would undo or double what the mouse-down handler decided.
  const bool widget_box = checkboxes_ && !state_images_;
  if (widget_box) f |= Qt::ItemIsUserCheckable;
  qi->setFlags(f);
  if (widget_box)
    qi->setCheckState(0, item->checked_ ? Qt::Checked : Qt::Unchecked);
  else
    qi->setData(0, Qt::CheckStateRole, QVariant());
  // vsIcon draws with the large images; every other style uses the small ones.
  TImageList* imgs = view_style_ == vsIcon ? large_images_ : small_images_;
  qi->setIcon(0, Compose(state_images_, item->StateIndex, imgs, item->image_index_));
  qi->setSelected(item->selected_);
  syncing_ = false;
}

void TListView::SyncSelectionFromWidget() {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  std::vector<TListItem*> off, on;
  for (int i = 0; i < items_.Count() && i < tw->topLevelItemCount(); ++i) {
    TListItem* it = items_.Item(i);
    bool sel = tw->topLevelItem(i)->isSelected();
    // All differences are collected first, then deselections run before selections. For example,
    // moving from row 1 to row 3 calls OnSelectItem(1, false) and then OnSelectItem(3, true).
    if (sel != it->selected_) (sel ? on : off).push_back(it);
  }
  for (TListItem* it : off) {
    it->selected_ = false;
    DoSelectItem(it, false);
  }
  for (TListItem* it : on) {
    it->selected_ = true;
    DoSelectItem(it, true);
  }
}

void TListView::DoSelectItem(TListItem* item, bool selected) {
  if (OnSelectItem) OnSelectItem(this, item, selected);
}

void TListView::SetViewStyle(TViewStyle s) {
  view_style_ = s;
  Rebuild();
}
void TListView::SetCheckboxes(bool v) {
  checkboxes_ = v;
  Rebuild();
}
void TListView::SetMultiSelect(bool v) {
  multi_select_ = v;
  static_cast<QTreeWidget*>(widget_)->setSelectionMode(v ? QAbstractItemView::ExtendedSelection
                                                         : QAbstractItemView::SingleSelection);
}
void TListView::SetShowColumnHeaders(bool v) {
  show_headers_ = v;
  Rebuild();
}

void TListView::SetSmallImages(TImageList* l) {
  if (small_images_) small_images_->RemoveFreeNotification(this);
  small_images_ = l;
  if (l) {
    l->FreeNotification(this);
    // The icon size follows only the small images.
    static_cast<QTreeWidget*>(widget_)->setIconSize(QSize(l->Width(), l->Height()));
  }
  Rebuild();
}
void TListView::SetLargeImages(TImageList* l) {
  if (large_images_) large_images_->RemoveFreeNotification(this);
  large_images_ = l;
  if (l) l->FreeNotification(this);
  Rebuild();
}
void TListView::SetStateImages(TImageList* l) {
  if (state_images_) state_images_->RemoveFreeNotification(this);
  state_images_ = l;
  if (l) l->FreeNotification(this);
  Rebuild();
}

void TListView::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (AComponent == small_images_) small_images_ = nullptr;
  if (AComponent == large_images_) large_images_ = nullptr;
  if (AComponent == state_images_) state_images_ = nullptr;
}

TListItem* TListView::Selected() const {
  // The first selected item in list order.
  for (auto* it : items_.items_)
    if (it->selected_) return it;
  return nullptr;
}

void TListView::SetSelected(TListItem* item) {
  // Other items are deselected first, so OnSelectItem reports the old selection leaving before the
  // new one arrives.
  for (auto* it : items_.items_)
    if (it != item && it->selected_) it->SetSelected(false);
  if (item) item->SetSelected(true);
}

int TListView::SelCount() const {
  int n = 0;
  for (auto* it : items_.items_) n += it->selected_;
  return n;
}

TListItem* TListView::ItemFocused() const {
  return focused_;
}

void TListView::SetItemFocused(TListItem* item) {
  focused_ = item;
  auto* tw = static_cast<QTreeWidget*>(widget_);
  int i = item ? items_.IndexOf(item) : -1;
  syncing_ = true;
  // NoUpdate moves the current row without changing which rows are selected.
  tw->setCurrentItem(i >= 0 ? tw->topLevelItem(i) : nullptr, 0, QItemSelectionModel::NoUpdate);
  syncing_ = false;
}

int TListView::ItemIndex() const {
  TListItem* s = Selected();
  return s ? items_.IndexOf(s) : -1;
}

void TListView::SetItemIndex(int i) {
  SetSelected(i >= 0 && i < items_.Count() ? items_.Item(i) : nullptr);
}
void TListView::ClearSelection() {
  SetSelected(nullptr);
}
void TListView::SelectAll() {
  for (auto* it : items_.items_) it->SetSelected(true);
}

TListItem* TListView::GetItemAt(int x, int y) const {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  QPoint vp = tw->viewport()->mapFrom(tw, QPoint(x, y));
  QTreeWidgetItem* qi = tw->itemAt(vp);
  int i = qi ? tw->indexOfTopLevelItem(qi) : -1;
  return i >= 0 && i < items_.Count() ? items_.Item(i) : nullptr;
}

THitTests TListView::GetHitTestInfoAt(int x, int y) const {
  return HitTest(static_cast<QTreeWidget*>(widget_), x, y, state_images_ ? state_images_->Width() : 0);
}

TListItem* TListView::TopItem() const {
  return GetItemAt(1, 1 + static_cast<QTreeWidget*>(widget_)->header()->height());
}

void TListView::Scroll(int dx, int dy) {
  auto* tw = static_cast<QTreeWidget*>(widget_);
  // Each scroll bar clamps the new value to its range.
  tw->horizontalScrollBar()->setValue(tw->horizontalScrollBar()->value() + dx);
  tw->verticalScrollBar()->setValue(tw->verticalScrollBar()->value() + dy);
}

// ---- TProgressBar ----

TProgressBar::TProgressBar(TComponent* AOwner) : TWinControl(AOwner) {
  auto* p = new QProgressBar;
  p->setTextVisible(false);
  SetWidget(p);
  SetBounds(0, 0, 150, 17);
  Sync();
}

void TProgressBar::Sync() {
  auto* p = static_cast<QProgressBar*>(widget_);
  // A max below min collapses the range to min. For example, min 10 and max 5 give the range
  // 10..10.
  p->setRange(min_, std::max(min_, max_));
  p->setValue(std::clamp(position_, min_, std::max(min_, max_)));
}

void TProgressBar::SetMin(int v) {
  min_ = v;
  Sync();
}
void TProgressBar::SetMax(int v) {
  max_ = v;
  Sync();
}
void TProgressBar::SetPosition(int v) {
  // The stored position is clamped to the current range. For example, range 0..100 and
  // SetPosition(150) store 100, and raising max later does not bring 150 back.
  position_ = std::clamp(v, min_, std::max(min_, max_));
  Sync();
}

}  // namespace koa::vcl
