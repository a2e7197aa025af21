/*
 * Presents a row count and caller-supplied row data through a Qt table model that two views share,
 * a wrapping list for the icon, small-icon and list layouts and a tree for the report layout,
 * stacked so that only the current layout shows. The model asks OnData for a row only when a view
 * needs it and caches the answer, so callers must call UpdateItems or SetItemCount when their data
 * changes. Both views share one selection model, so switching layouts keeps the selection and
 * focus, and every selection change reaches OnSelectItem. Caption edits go through setData to
 * OnEdited and then to OnEditEnd.
 */
#include "platform/vcl/datalist.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QListView>
#include <QMimeData>
#include <QPixmap>
#include <QStackedWidget>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <unordered_map>

#include "platform/vcl/bridge_p.h"
#include "platform/vcl/scroll_link.h"
#include "platform/vcl/stdctrls.h"

namespace koa::vcl {

using detail::QStr;
using detail::StdStr;

namespace {
// The views say whether an editor is open (their state is otherwise private to them).
class DataListView final : public QListView {
 public:
  bool Editing() const { return state() == EditingState; }
};
class DataReportView final : public QTreeView {
 public:
  bool Editing() const { return state() == EditingState; }
};
}  // namespace

// The table model behind both views; it reads the owner's count, columns, flags and handlers
// directly and keeps two caches, row data and pictures, which Reset, Forget and ForgetPictures
// empty.
class OwnerDataModel final : public QAbstractTableModel {
 public:
  explicit OwnerDataModel(TOwnerDataListView* v) : v_(v) {}

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : v_->count_; }
  int columnCount(const QModelIndex& parent) const override {
    // With no columns added, one column still exists, so the caption is shown in the list layouts
    // and in a report without headers.
    return parent.isValid() ? 0 : std::max(1, v_->ColumnCount());
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section < v_->ColumnCount())
      return QStr(v_->columns_[static_cast<size_t>(section)].caption);
    return {};
  }
  // Only column 0, the caption, can be edited, and only while the control is not read-only;
  // without these flags the edit triggers set on the views do nothing.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (index.column() == 0 && !v_->read_only_) f |= Qt::ItemIsEditable;
    if (v_->drag_mode_ == dmAutomatic) f |= Qt::ItemIsDragEnabled;
    return f;
  }
  // A drag carries the files of its rows as local file links.
  QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  // Qt passes one index for each cell of a dragged row, so rows are deduplicated and sorted before
  // OnDragFiles sees them; a null result cancels the drag, which happens when there is no handler
  // or no path is left.
  QMimeData* mimeData(const QModelIndexList& indexes) const override {
    std::vector<int> rows;
    for (const QModelIndex& i : indexes)
      if (i.isValid() && std::find(rows.begin(), rows.end(), i.row()) == rows.end()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    if (rows.empty() || !v_->OnDragFiles) return nullptr;
    QList<QUrl> urls;
    for (const std::string& path : v_->OnDragFiles(rows))
      if (!path.empty()) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    if (urls.isEmpty()) return nullptr;
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
  }
  // Rows at or past count_ give no data, which guards against a view asking just after the count
  // shrinks.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= v_->count_) return {};
    switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole: {
        const TDataListItem& it = Row(index.row());
        if (index.column() == 0) return QStr(it.Caption);
        const size_t sub = static_cast<size_t>(index.column() - 1);
        return sub < it.SubItems.size() ? QStr(it.SubItems[sub]) : QVariant();
      }
      case Qt::DecorationRole: {
        if (index.column() != 0) return {};
        return Picture(Row(index.row()).ImageIndex);
      }
      // OnCustomDrawItem receives clWindowText and may change it; leaving it unchanged keeps the
      // view's own text colour.
      case Qt::ForegroundRole: {
        if (index.column() != 0 || !v_->OnCustomDrawItem) return {};
        TColor color = clWindowText;
        v_->OnCustomDrawItem(v_, index.row(), color);
        if (color == clWindowText) return {};
        // ColorToRGB packs red in the low byte, then green, then blue: 0x00FF8000 gives red 0x00,
        // green 0x80, blue 0xFF.
        return QColor::fromRgb(ColorToRGB(color) & 0xFF, (ColorToRGB(color) >> 8) & 0xFF,
                               (ColorToRGB(color) >> 16) & 0xFF);
      }
      default:
        return {};
    }
  }
  // The edited text is not stored here: OnEdited receives it by reference, then the cached row is
  // dropped, so the next draw shows whatever OnData now returns for that row.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || index.column() != 0 || index.row() >= v_->count_) return false;
    std::string s = StdStr(value.toString());
    if (v_->OnEdited) v_->OnEdited(v_, index.row(), s);
    Forget(index.row(), index.row());
    // Signals every column of the row, because the handler may also have changed its subitems.
    emit dataChanged(index, index.siblingAtColumn(columnCount({}) - 1));
    return true;
  }

  // Emptying the caches inside the reset brackets makes every view ask again for each row it
  // shows; the reset also clears the shared selection.
  void Reset() {
    beginResetModel();
    cache_.clear();
    pictures_.clear();
    endResetModel();
  }
  void Forget(int first, int last) {
    for (int r = first; r <= last; ++r) cache_.erase(r);
  }
  void ForgetPictures() { pictures_.clear(); }

 private:
  // Returns a reference into the cache; it stays valid only until the next clear, which is why
  // callers copy the fields they need at once.
  const TDataListItem& Row(int row) const {
    auto it = cache_.find(row);
    if (it != cache_.end()) return it->second;
    // Only the rows a view draws are asked for; the cache holds roughly a few screens.
    if (cache_.size() > 2048) cache_.clear();
    TDataListItem item;
    item.Index = row;
    // Counted even without a handler, so DataRequests measures how many rows the views asked for.
    ++v_->data_requests_;
    if (v_->OnData) v_->OnData(v_, item);
    return cache_.emplace(row, std::move(item)).first->second;
  }
  // The large images are used only in the icon layout; a missing list or an index past its end
  // caches an empty picture, so the same miss is not looked up again.
  QVariant Picture(int index) const {
    if (index < 0) return {};
    auto it = pictures_.find(index);
    if (it != pictures_.end()) return it->second;
    TImageList* list = v_->style_ == vsIcon ? v_->large_images_ : v_->small_images_;
    const QImage* image = list && index < list->Count() ? list->Image(index) : nullptr;
    QVariant pic = image ? QVariant(QPixmap::fromImage(*image)) : QVariant();
    pictures_.emplace(index, pic);
    return pic;
  }

  TOwnerDataListView* v_;
  mutable std::unordered_map<int, TDataListItem> cache_;
  mutable std::unordered_map<int, QVariant> pictures_;
};

// The model and selection model are parented to the stack, so Qt deletes them with it. Views start
// with no edit triggers to match read_only_ being true until SetReadOnly is called.
TOwnerDataListView::TOwnerDataListView(TComponent* AOwner) : TWinControl(AOwner) {
  stack_ = new QStackedWidget;
  model_ = new OwnerDataModel(this);
  model_->setParent(stack_);
  selection_ = new QItemSelectionModel(model_, stack_);
  auto* list = new DataListView;
  list->setModel(model_);
  list->setSelectionModel(selection_);
  list->setUniformItemSizes(true);
  list->setMovement(QListView::Static);
  list->setResizeMode(QListView::Adjust);
  list->setWrapping(true);
  // Batched layout with fixed-size items lets the list place very large row counts without asking
  // OnData for each one.
  list->setLayoutMode(QListView::Batched);
  list->setBatchSize(2000);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* report = new DataReportView;
  report->setModel(model_);
  report->setSelectionModel(selection_);
  report->setRootIsDecorated(false);
  report->setUniformRowHeights(true);
  report->setItemsExpandable(false);
  report->setAllColumnsShowFocus(true);
  report->setEditTriggers(QAbstractItemView::NoEditTriggers);
  report->header()->setStretchLastSection(false);
  list_ = list;
  report_ = report;
  stack_->addWidget(list_);
  stack_->addWidget(report_);
  SetWidget(stack_);
  // Each viewport is watched, because the viewport, not the view, receives mouse and paint events.
  if (auto* b = bridge_) {
    b->Watch(list_->viewport());
    b->Watch(report_->viewport());
  }
  for (auto* v : {list_, report_}) {
    // Scrolled by pixels both ways, so that a row can be kept exactly where it is on the screen.
    v->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    v->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setFocusPolicy(Qt::StrongFocus);
    // After the view has closed the editor (kept or cancelled).
    QObject::connect(
        v->itemDelegate(), &QAbstractItemDelegate::closeEditor, stack_,
        [this] {
          if (OnEditEnd) OnEditEnd(this);
        },
        Qt::QueuedConnection);
  }
  // Deselected ranges are reported before selected ones, so a handler tracking one selected row
  // sees the old row leave before the new one arrives.
  QObject::connect(selection_, &QItemSelectionModel::selectionChanged, stack_,
                   [this](const QItemSelection& on, const QItemSelection& off) {
                     if (!OnSelectItem || !reporting_selection_) return;
                     for (const auto& r : off)
                       for (int row = r.top(); row <= r.bottom(); ++row) OnSelectItem(this, row, false);
                     for (const auto& r : on)
                       for (int row = r.top(); row <= r.bottom(); ++row) OnSelectItem(this, row, true);
                   });
  TabStop = true;
  SetBounds(0, 0, 250, 150);
  ApplyStyle();
}

// Clearing the handler makes the selection lambda return early for any selection change raised
// while the Qt widgets are torn down.
TOwnerDataListView::~TOwnerDataListView() {
  OnSelectItem = nullptr;
}

void TOwnerDataListView::AddColumn(const std::string& caption, int width) {
  columns_.push_back({caption, width});
  // Resets the model so the views pick up the new column count, then reapplies the stored width of
  // every column.
  model_->Reset();
  auto* tree = static_cast<QTreeView*>(report_);
  for (int c = 0; c < ColumnCount(); ++c) tree->setColumnWidth(c, columns_[static_cast<size_t>(c)].width);
}

void TOwnerDataListView::SetItemCount(int count) {
  count_ = std::max(0, count);
  model_->Reset();
}

// The range is clamped to existing rows: with count_ 4, UpdateItems(-5, 10) forgets rows 0 to 3; a
// range left empty does nothing.
void TOwnerDataListView::UpdateItems(int first, int last) {
  first = std::max(first, 0);
  last = std::min(last, count_ - 1);
  if (first > last) return;
  model_->Forget(first, last);
  emit model_->dataChanged(model_->index(first, 0), model_->index(last, std::max(0, ColumnCount() - 1)));
}

QAbstractItemView* TOwnerDataListView::View(TViewStyle s) const {
  return s == vsReport ? report_ : list_;
}
QAbstractItemView* TOwnerDataListView::CurrentView() const {
  return View(style_);
}

void TOwnerDataListView::SetViewStyle(TViewStyle s) {
  if (s == style_) return;
  style_ = s;
  ApplyStyle();
}

// The report layout leaves the list's settings alone, since the list is hidden then.
void TOwnerDataListView::ApplyStyle() {
  auto* list = static_cast<QListView*>(list_);
  switch (style_) {
    case vsIcon:
      list->setViewMode(QListView::IconMode);
      list->setFlow(QListView::LeftToRight);
      list->setGridSize(QSize(96, 72));
      break;
    case vsSmallIcon:
      list->setViewMode(QListView::ListMode);
      list->setFlow(QListView::LeftToRight);
      list->setGridSize(QSize(160, 20));
      break;
    case vsList:
      list->setViewMode(QListView::ListMode);
      list->setFlow(QListView::TopToBottom);
      list->setGridSize(QSize(200, 20));
      break;
    case vsReport:
      break;
  }
  // Changing the view mode also resets wrapping and movement in QListView, so both are set again
  // after each mode change.
  list->setWrapping(true);
  list->setMovement(QListView::Static);
  ApplyImages();
  stack_->setCurrentWidget(View(style_));
  // The outside bars scroll the layout shown.
  if (scroll_link_) scroll_link_->Bind(CurrentView(), horizontal_, vertical_);
}

// Free notifications are dropped from old bars that are not reused and added to the new ones, so
// Notification can clear a pointer before its bar is freed.
void TOwnerDataListView::SetScrollBars(TScrollBar* Horizontal, TScrollBar* Vertical) {
  for (TScrollBar* bar : {horizontal_, vertical_})
    if (bar && bar != Horizontal && bar != Vertical) bar->RemoveFreeNotification(this);
  for (TScrollBar* bar : {Horizontal, Vertical})
    if (bar) bar->FreeNotification(this);
  horizontal_ = Horizontal;
  vertical_ = Vertical;
  if (!scroll_link_) scroll_link_ = std::make_unique<detail::ScrollBarLink>();
  scroll_link_->Bind(CurrentView(), horizontal_, vertical_);
}

void TOwnerDataListView::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation != opRemove || (AComponent != horizontal_ && AComponent != vertical_)) return;
  if (AComponent == horizontal_) horizontal_ = nullptr;
  if (AComponent == vertical_) vertical_ = nullptr;
  if (scroll_link_) scroll_link_->Forget(AComponent);
}

// Icons default to 32 pixels in the icon layout and 16 otherwise. The picture cache is emptied
// because the image list or layout may have changed, and column 0 of every row is marked changed
// only for its decoration.
void TOwnerDataListView::ApplyImages() {
  TImageList* l = style_ == vsIcon ? large_images_ : small_images_;
  const int size = l ? l->Width() : (style_ == vsIcon ? 32 : 16);
  for (auto* v : {list_, report_}) v->setIconSize(QSize(size, size));
  model_->ForgetPictures();
  if (count_)
    emit model_->dataChanged(model_->index(0, 0), model_->index(count_ - 1, 0), {Qt::DecorationRole});
}

void TOwnerDataListView::SetMultiSelect(bool v) {
  multi_select_ = v;
  for (auto* view : {list_, report_})
    view->setSelectionMode(v ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TOwnerDataListView::SetReadOnly(bool v) {
  read_only_ = v;
  // Editable captions open with F2 or a click on the selected row, as users expect of a file list.
  const auto triggers = v ? QAbstractItemView::NoEditTriggers
                          : QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked;
  for (auto* view : {list_, report_}) view->setEditTriggers(triggers);
}

void TOwnerDataListView::SetSmallImages(TImageList* l) {
  small_images_ = l;
  ApplyImages();
}

void TOwnerDataListView::SetLargeImages(TImageList* l) {
  large_images_ = l;
  ApplyImages();
}

bool TOwnerDataListView::IsSelected(int row) const {
  return row >= 0 && row < count_ && selection_->isRowSelected(row, {});
}

// In single-select mode selecting a row first clears the rest; deselecting never clears other
// rows.
void TOwnerDataListView::SetSelected(int row, bool selected) {
  if (row < 0 || row >= count_) return;
  if (selected && !multi_select_) selection_->clearSelection();
  selection_->select(
      model_->index(row, 0),
      (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
}

// Selection ranges can overlap or repeat a row, so the rows are sorted and deduplicated; SelCount
// builds this whole list to count it.
std::vector<int> TOwnerDataListView::SelectedRows() const {
  std::vector<int> rows;
  for (const auto& r : selection_->selection())
    for (int row = r.top(); row <= r.bottom(); ++row) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

int TOwnerDataListView::SelCount() const {
  return static_cast<int>(SelectedRows().size());
}

void TOwnerDataListView::ClearSelection() {
  selection_->clearSelection();
}

void TOwnerDataListView::SelectAll() {
  if (!count_) return;
  if (!multi_select_) {
    SetSelected(0, true);
    return;
  }
  selection_->select(QItemSelection(model_->index(0, 0), model_->index(count_ - 1, 0)),
                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

int TOwnerDataListView::ItemFocused() const {
  const QModelIndex i = selection_->currentIndex();
  return i.isValid() ? i.row() : -1;
}

// NoUpdate moves the focus without touching the selection; an out-of-range row clears the focus.
void TOwnerDataListView::SetItemFocused(int row) {
  if (row < 0 || row >= count_)
    selection_->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
  else
    selection_->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::NoUpdate);
}

int TOwnerDataListView::ItemIndex() const {
  const auto rows = SelectedRows();
  return rows.empty() ? -1 : rows.front();
}

// Clears first, so an out-of-range row leaves nothing selected; otherwise setCurrentIndex both
// focuses and selects the row.
void TOwnerDataListView::SetItemIndex(int row) {
  selection_->clearSelection();
  if (row < 0 || row >= count_) return;
  selection_->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TOwnerDataListView::MakeVisible(int row) {
  if (row >= 0 && row < count_) CurrentView()->scrollTo(model_->index(row, 0));
}

// The rectangle comes in viewport coordinates and is mapped into the stack, which fills the
// control, so it is relative to the control.
TRect TOwnerDataListView::DisplayRect(int row) const {
  if (row < 0 || row >= count_) return TRect{};
  QAbstractItemView* v = CurrentView();
  const QRect r = v->visualRect(model_->index(row, 0));
  if (r.isEmpty()) return TRect{};
  const QPoint p = v->viewport()->mapTo(stack_, r.topLeft());
  return Bounds(p.x(), p.y(), r.width(), r.height());
}

// The inverse of DisplayRect: the control's point is mapped into the current viewport before
// hit-testing, and -1 means no row there.
int TOwnerDataListView::RowAt(int x, int y) const {
  QAbstractItemView* v = CurrentView();
  const QModelIndex i = v->indexAt(v->viewport()->mapFrom(stack_, QPoint(x, y)));
  return i.isValid() ? i.row() : -1;
}

// Scrolls the row into view before opening the editor, since the editor appears over the row's
// rectangle.
void TOwnerDataListView::EditCaption(int row) {
  if (read_only_ || row < 0 || row >= count_) return;
  QAbstractItemView* v = CurrentView();
  v->setFocus();
  v->scrollTo(model_->index(row, 0));
  v->edit(model_->index(row, 0));
}

// The casts hold because the constructor creates list_ and report_ as exactly these types.
bool TOwnerDataListView::IsEditing() const {
  return style_ == vsReport ? static_cast<DataReportView*>(report_)->Editing()
                            : static_cast<DataListView*>(list_)->Editing();
}

// Only dragging out is enabled, as a copy; the views never accept drops.
void TOwnerDataListView::SetDragMode(TDragMode m) {
  drag_mode_ = m;
  for (auto* v : {list_, report_}) {
    v->setDragEnabled(m == dmAutomatic);
    v->setDragDropMode(m == dmAutomatic ? QAbstractItemView::DragOnly : QAbstractItemView::NoDragDrop);
    v->setDefaultDropAction(Qt::CopyAction);
  }
}

}  // namespace koa::vcl
