// Common controls: tree views, list views, progress bars.
//
// A tree view asks OnChanging before its selection moves (by the user or by code) and a handler
// can refuse it; a list view reports every selection change through OnSelectItem, also those made
// by code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/controls.h"
#include "platform/vcl/imglist.h"

class QTreeWidgetItem;

namespace koa::vcl {

class TScrollBar;
namespace detail {
class ScrollBarLink;
}

class TTreeView;
class TTreeNodes;

// Where a point lies on a tree or list view.
enum THitTest {
  htAbove,
  htBelow,
  htNowhere,
  htOnItem,
  htOnButton,
  htOnIcon,
  htOnIndent,
  htOnLabel,
  htOnRight,
  htOnStateIcon,
  htToLeft,
  htToRight
};
using THitTests = Set<THitTest>;

class TTreeNode : public TObject {
 public:
  ~TTreeNode() override;
  const std::string& Text() const { return text_; }
  void SetText(const std::string& s);
  void* Data = nullptr;
  int ImageIndex() const { return image_index_; }
  void SetImageIndex(int i);
  int SelectedIndex() const { return selected_index_; }
  void SetSelectedIndex(int i);
  int StateIndex() const { return state_index_; }
  void SetStateIndex(int i);

  TTreeNode* Parent() const { return parent_; }
  int Count() const { return static_cast<int>(children_.size()); }
  TTreeNode* Item(int i) const;
  // Whether the node shows an expand button: it has child nodes, or is marked as having some not
  // yet made (lazy trees fill a node when it expands). Deleting all children clears the mark.
  bool HasChildren() const { return has_children_ || !children_.empty(); }
  void SetHasChildren(bool v);
  int Index() const;
  int Level() const;
  // Position in the whole tree, in tree order (0 for the first top node).
  int AbsoluteIndex() const;
  TTreeNode* GetFirstChild() const { return children_.empty() ? nullptr : children_.front(); }
  TTreeNode* GetNextSibling() const;
  TTreeNode* GetPrevSibling() const;
  // The next node in display order (depth first), or null.
  TTreeNode* GetNext() const;
  bool Expanded() const { return expanded_; }
  void SetExpanded(bool v);
  void Expand(bool recurse);
  void Collapse(bool recurse);
  bool Selected() const;
  // Selects the node (asks the tree's OnChanging first).
  void SetSelected(bool v);
  void MakeVisible();
  void Delete();
  void DeleteChildren();
  // Sorts the child nodes once: through the tree's OnCompare when assigned, else by text.
  void AlphaSort(bool recurse = false);
  // Opens the node's text for editing (trees that are not ReadOnly, when OnEditing allows). The
  // user opens it with F2 or a click on the selected node.
  void EditText();
  TTreeView* TreeView() const { return tree_; }
  TRect DisplayRect(bool text_only) const;

 private:
  friend class TTreeNodes;
  friend class TTreeView;
  TTreeNode(TTreeView* tree, TTreeNode* parent);
  TTreeView* tree_;
  TTreeNode* parent_;
  std::vector<TTreeNode*> children_;
  std::string text_;
  int image_index_ = -1;
  int selected_index_ = -1;
  int state_index_ = -1;
  bool expanded_ = false;
  bool has_children_ = false;
  QTreeWidgetItem* item_ = nullptr;
};

class TTreeNodes : public TObject {
 public:
  explicit TTreeNodes(TTreeView* tree) : tree_(tree) {}
  ~TTreeNodes() override;
  // All nodes in display order.
  int Count() const;
  TTreeNode* Item(int index) const;
  TTreeNode* GetFirstNode() const { return roots_.empty() ? nullptr : roots_.front(); }
  TTreeNode* Add(TTreeNode* sibling, const std::string& s);
  TTreeNode* AddObject(TTreeNode* sibling, const std::string& s, void* data);
  TTreeNode* AddChild(TTreeNode* parent, const std::string& s);
  TTreeNode* AddChildObject(TTreeNode* parent, const std::string& s, void* data);
  TTreeNode* Insert(TTreeNode* sibling, const std::string& s);
  void Delete(TTreeNode* node);
  void Clear();
  void BeginUpdate();
  void EndUpdate();

 private:
  friend class TTreeNode;
  friend class TTreeView;
  TTreeNode* Attach(TTreeNode* parent, int index, const std::string& s, void* data);
  std::vector<TTreeNode*>& Siblings(TTreeNode* parent) { return parent ? parent->children_ : roots_; }
  TTreeView* tree_;
  std::vector<TTreeNode*> roots_;
};

using TTVChangingEvent = std::function<void(TObject* Sender, TTreeNode* Node, bool& AllowChange)>;
using TTVChangedEvent = std::function<void(TObject* Sender, TTreeNode* Node)>;
using TTVExpandingEvent = std::function<void(TObject* Sender, TTreeNode* Node, bool& AllowExpansion)>;
using TTVExpandedEvent = std::function<void(TObject* Sender, TTreeNode* Node)>;
using TTVCompareEvent =
    std::function<void(TObject* Sender, TTreeNode* Node1, TTreeNode* Node2, int Data, int& Compare)>;
using TTVEditingEvent = std::function<void(TObject* Sender, TTreeNode* Node, bool& AllowEdit)>;
// The new text by reference: the handler may change it (setting the old text refuses the edit).
using TTVEditedEvent = std::function<void(TObject* Sender, TTreeNode* Node, std::string& S)>;

class TTreeView : public TWinControl {
 public:
  explicit TTreeView(TComponent* AOwner);
  ~TTreeView() override;
  TTreeNodes* Items() { return &nodes_; }
  TTreeNode* Selected() const { return selected_; }
  // Moves the selection; OnChanging may refuse it, OnChange follows an accepted move.
  void SetSelected(TTreeNode* node);
  // Several selected nodes (multi-select trees): Selections in the order they were selected.
  bool MultiSelect() const { return multi_select_; }
  void SetMultiSelect(bool v);
  int SelectionCount() const { return static_cast<int>(selection_.size()); }
  TTreeNode* Selections(int i) const;
  // Selects exactly these nodes (each asked through OnChanging); Selected becomes the last one.
  void Select(const std::vector<TTreeNode*>& nodes);
  void ClearSelection();
  TImageList* Images() const { return images_; }
  void SetImages(TImageList* l);
  TImageList* StateImages() const { return state_images_; }
  void SetStateImages(TImageList* l);
  bool ShowLines = true;
  bool ShowRoot = true;
  bool ShowButtons = true;
  bool ReadOnly = true;
  bool HideSelection = true;
  bool RowSelect = false;
  void FullExpand();
  void FullCollapse();
  TTreeNode* GetNodeAt(int x, int y) const;
  // htOnStateIcon (the state picture), htOnIcon (the node's picture), htOnLabel (its text),
  // htOnButton / htOnIndent (left of it), htOnRight (right of it), each with htOnItem; else
  // htNowhere, htAbove, htBelow, htToLeft or htToRight.
  THitTests GetHitTestInfoAt(int x, int y) const;
  TTreeNode* TopItem() const;
  // Whether a node's text is being edited.
  bool IsEditing() const;
  // Outside scroll bars (placed beside the tree by its owner) scroll it instead of its own; each is
  // shown only while the tree can be scrolled that way. Null gives the tree its own bar back.
  void SetScrollBars(TScrollBar* Horizontal, TScrollBar* Vertical);
  TScrollBar* HorzScrollBar() const;
  TScrollBar* VertScrollBar() const;

  TTVChangingEvent OnChanging;
  TTVChangedEvent OnChange;
  TTVExpandingEvent OnExpanding;
  TTVExpandingEvent OnCollapsing;
  TTVExpandedEvent OnExpanded;
  TTVExpandedEvent OnCollapsed;
  TTVExpandedEvent OnDeletion;
  // OnExpanding and OnCollapsing come before the node's state changes, whether code or the user
  // expands it, and can refuse it; a node filled in OnExpanding shows its new children at once.
  TTVCompareEvent OnCompare;
  TTVEditingEvent OnEditing;
  TTVEditedEvent OnEdited;
  // Raised once an edit has ended, kept or cancelled (after OnEdited).
  TNotifyEvent OnEditEnd;

 protected:
  virtual bool CanChange(TTreeNode* node);
  virtual void Change(TTreeNode* node);
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TTreeNode;
  friend class TTreeNodes;
  friend class TreeBridge;
  friend class VetoSelectionModel;
  void NodeRemoved(TTreeNode* node);
  void UpdateItem(TTreeNode* node);
  TTreeNode* NodeOf(QTreeWidgetItem* item) const;
  void SyncSelectionFromWidget();
  TTreeNodes nodes_;
  TTreeNode* selected_ = nullptr;
  std::vector<TTreeNode*> selection_;
  bool multi_select_ = false;
  TImageList* images_ = nullptr;
  TImageList* state_images_ = nullptr;
  bool syncing_ = false;
  std::unique_ptr<detail::ScrollBarLink> scroll_link_;
};

class TListView;
class TListItems;

class TListColumn : public TObject {
 public:
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& s);
  int Width() const { return width_; }
  void SetWidth(int w);
  TAlignment Alignment = taLeftJustify;
  bool AutoSize = false;
  int Index() const { return index_; }

 private:
  friend class TListColumns;
  TListView* view_ = nullptr;
  int index_ = 0;
  std::string caption_;
  int width_ = 50;
};

class TListColumns : public TObject {
 public:
  explicit TListColumns(TListView* view) : view_(view) {}
  ~TListColumns() override;
  TListColumn* Add();
  int Count() const { return static_cast<int>(columns_.size()); }
  TListColumn* Items(int i) const;
  void Clear();

 private:
  TListView* view_;
  std::vector<TListColumn*> columns_;
};

class TListItem : public TObject {
 public:
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& s);
  TStrings* SubItems() { return &sub_items_; }
  void* Data = nullptr;
  int ImageIndex() const { return image_index_; }
  void SetImageIndex(int i);
  int StateIndex = -1;
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  bool Selected() const { return selected_; }
  // Selects or deselects the row; the list view reports it through OnSelectItem.
  void SetSelected(bool v);
  bool Focused() const;
  void SetFocused(bool v);
  int Index() const;
  TListView* ListView() const { return view_; }
  void MakeVisible(bool partial_ok = false);
  TRect DisplayRect() const;
  void Update();

 private:
  friend class TListItems;
  friend class TListView;
  friend class ListBridge;
  explicit TListItem(TListView* view);
  TListView* view_;
  std::string caption_;
  TStringList sub_items_;
  int image_index_ = -1;
  bool checked_ = false;
  bool selected_ = false;
};

class TListItems : public TObject {
 public:
  explicit TListItems(TListView* view) : view_(view) {}
  ~TListItems() override;
  TListItem* Add();
  TListItem* Insert(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  TListItem* Item(int i) const;
  TListItem* operator[](int i) const { return Item(i); }
  void Delete(int i);
  void Clear();
  void BeginUpdate();
  void EndUpdate();
  int IndexOf(const TListItem* item) const;

 private:
  friend class TListView;
  friend class TListItem;
  TListView* view_;
  std::vector<TListItem*> items_;
};

enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };
enum TItemChange { ctText, ctImage, ctState };
using TLVSelectItemEvent = std::function<void(TObject* Sender, TListItem* Item, bool Selected)>;
using TLVChangeEvent = std::function<void(TObject* Sender, TListItem* Item, TItemChange Change)>;
using TLVCheckedItemEvent = std::function<void(TObject* Sender, TListItem* Item)>;
using TLVDeletedEvent = std::function<void(TObject* Sender, TListItem* Item)>;

class TListView : public TWinControl {
 public:
  explicit TListView(TComponent* AOwner);
  ~TListView() override;
  TListColumns* Columns() { return &columns_; }
  TListItems* Items() { return &items_; }
  TViewStyle ViewStyle() const { return view_style_; }
  void SetViewStyle(TViewStyle s);
  bool Checkboxes() const { return checkboxes_; }
  void SetCheckboxes(bool v);
  bool MultiSelect() const { return multi_select_; }
  void SetMultiSelect(bool v);
  bool ShowColumnHeaders() const { return show_headers_; }
  void SetShowColumnHeaders(bool v);
  bool RowSelect = true;
  bool ReadOnly = true;
  bool HideSelection = false;
  TImageList* SmallImages() const { return small_images_; }
  void SetSmallImages(TImageList* l);
  TImageList* LargeImages() const { return large_images_; }
  void SetLargeImages(TImageList* l);
  TImageList* StateImages() const { return state_images_; }
  void SetStateImages(TImageList* l);

  // The first selected row, or null; setting selects only that row (null clears the selection).
  TListItem* Selected() const;
  void SetSelected(TListItem* item);
  int SelCount() const;
  TListItem* ItemFocused() const;
  void SetItemFocused(TListItem* item);
  int ItemIndex() const;
  void SetItemIndex(int i);
  void ClearSelection();
  void SelectAll();
  TListItem* GetItemAt(int x, int y) const;
  // As for tree views; the check box of a row with Checkboxes (or its state picture) is
  // htOnStateIcon.
  THitTests GetHitTestInfoAt(int x, int y) const;
  TListItem* TopItem() const;
  void Scroll(int dx, int dy);

  TLVSelectItemEvent OnSelectItem;
  TLVChangeEvent OnChange;
  TLVCheckedItemEvent OnItemChecked;
  TLVDeletedEvent OnDeletion;

 protected:
  virtual void DoSelectItem(TListItem* item, bool selected);
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  friend class TListItem;
  friend class TListItems;
  friend class TListColumn;
  friend class TListColumns;
  friend class ListBridge;
  void Rebuild();
  void UpdateRow(TListItem* item);
  void SyncSelectionFromWidget();
  TListColumns columns_;
  TListItems items_;
  TViewStyle view_style_ = vsIcon;
  bool checkboxes_ = false;
  bool multi_select_ = false;
  bool show_headers_ = true;
  TImageList* small_images_ = nullptr;
  TImageList* large_images_ = nullptr;
  TImageList* state_images_ = nullptr;
  TListItem* focused_ = nullptr;
  int update_count_ = 0;
  bool syncing_ = false;
};

class TProgressBar : public TWinControl {
 public:
  explicit TProgressBar(TComponent* AOwner);
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  void SetMin(int v);
  void SetMax(int v);
  void SetPosition(int v);

 private:
  void Sync();
  int min_ = 0, max_ = 100, position_ = 0;
};

}  // namespace koa::vcl
