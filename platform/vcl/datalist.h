// An owner-data list view: the view knows only how many rows there are and asks OnData for a row's
// text and picture when it draws that row, so a folder of 100,000 entries costs nothing until a row
// is shown. Four layouts: large icons (vsIcon), small icons flowing across (vsSmallIcon), a list
// flowing down in columns (vsList) and a report with a header (vsReport); all with uniform item
// sizes, so no layout asks every row. Rows are selected by index; OnSelectItem reports every change,
// also those made by code. A row's caption can be edited in place (OnEdited may change or refuse it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/comctrls.h"

class QAbstractItemView;
class QItemSelectionModel;
class QStackedWidget;

namespace koa::vcl {

class OwnerDataModel;
class TScrollBar;
namespace detail {
class ScrollBarLink;
}

// The temporary item OnData fills for one row.
struct TDataListItem {
  int Index = 0;
  std::string Caption;
  std::vector<std::string> SubItems;
  int ImageIndex = -1;
};

using TLVOwnerDataEvent = std::function<void(TObject* Sender, TDataListItem& Item)>;
using TLVRowSelectEvent = std::function<void(TObject* Sender, int Row, bool Selected)>;
using TLVRowColorEvent = std::function<void(TObject* Sender, int Row, TColor& Color)>;
// The new caption by reference: the handler may change it; setting it to the old caption keeps it.
using TLVRowEditedEvent = std::function<void(TObject* Sender, int Row, std::string& S)>;

enum TDragMode { dmManual, dmAutomatic };

class TOwnerDataListView : public TWinControl {
 public:
  explicit TOwnerDataListView(TComponent* AOwner);
  ~TOwnerDataListView() override;

  void AddColumn(const std::string& caption, int width);
  int ColumnCount() const { return static_cast<int>(columns_.size()); }

  int ItemCount() const { return count_; }
  // A new count drops the selection and asks every shown row again.
  void SetItemCount(int count);
  // Rows first..last are asked again when next drawn.
  void UpdateItems(int first, int last);

  TViewStyle ViewStyle() const { return style_; }
  void SetViewStyle(TViewStyle s);
  bool MultiSelect() const { return multi_select_; }
  void SetMultiSelect(bool v);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  TImageList* SmallImages() const { return small_images_; }
  void SetSmallImages(TImageList* l);
  TImageList* LargeImages() const { return large_images_; }
  void SetLargeImages(TImageList* l);

  bool IsSelected(int row) const;
  void SetSelected(int row, bool selected);
  std::vector<int> SelectedRows() const;
  int SelCount() const;
  void ClearSelection();
  void SelectAll();
  // The focused row, -1 for none; setting it does not select.
  int ItemFocused() const;
  void SetItemFocused(int row);
  // The first selected row, or -1; setting selects only that row and focuses it.
  int ItemIndex() const;
  void SetItemIndex(int row);
  void MakeVisible(int row);
  // The row's rectangle in the control's coordinates (empty when it is not laid out).
  TRect DisplayRect(int row) const;
  int RowAt(int x, int y) const;

  // Opens the caption of a row for editing; the edit ends with Enter (OnEdited) or Escape.
  void EditCaption(int row);
  bool IsEditing() const;

  // Automatic: rows pressed and moved with the left button are dragged out as the files that
  // OnDragFiles names (a drop elsewhere copies them); manual (the default): rows are not dragged.
  TDragMode DragMode() const { return drag_mode_; }
  void SetDragMode(TDragMode m);
  std::function<std::vector<std::string>(const std::vector<int>& Rows)> OnDragFiles;

  // How many times OnData has been asked (tests and benches).
  long long DataRequests() const { return data_requests_; }

  TLVOwnerDataEvent OnData;
  TLVRowSelectEvent OnSelectItem;
  TLVRowColorEvent OnCustomDrawItem;
  TLVRowEditedEvent OnEdited;
  // Raised once an edit has ended, kept or cancelled.
  TNotifyEvent OnEditEnd;

  QAbstractItemView* CurrentView() const;

  // Outside scroll bars (placed beside the list by its owner) scroll the shown layout instead of
  // its own; each is shown only while the list can be scrolled that way. Null gives the list its
  // own bar back.
  void SetScrollBars(TScrollBar* Horizontal, TScrollBar* Vertical);
  TScrollBar* HorzScrollBar() const { return horizontal_; }
  TScrollBar* VertScrollBar() const { return vertical_; }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class OwnerDataModel;
  void ApplyStyle();
  void ApplyImages();
  QAbstractItemView* View(TViewStyle s) const;
  struct Column {
    std::string caption;
    int width;
  };
  std::vector<Column> columns_;
  int count_ = 0;
  TViewStyle style_ = vsIcon;
  bool multi_select_ = false;
  bool read_only_ = true;
  TDragMode drag_mode_ = dmManual;
  TImageList* small_images_ = nullptr;
  TImageList* large_images_ = nullptr;
  long long data_requests_ = 0;
  OwnerDataModel* model_ = nullptr;
  QItemSelectionModel* selection_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QAbstractItemView* list_ = nullptr;
  QAbstractItemView* report_ = nullptr;
  bool reporting_selection_ = true;
  TScrollBar* horizontal_ = nullptr;
  TScrollBar* vertical_ = nullptr;
  std::unique_ptr<detail::ScrollBarLink> scroll_link_;
};

}  // namespace koa::vcl
