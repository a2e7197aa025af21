// TspZUTFileViewer: a skinned shell browser. A folder tree on the left (the desktop, Home,
// Computer with its drives, Network, the desktop's folders), the shown folder's entries on the
// right in an owner-data list (icon, small icon, list and report layouts), a top bar with the path
// combo box and the Up, New folder, Delete and Views buttons, and an optional reserved panel on the
// right edge. It creates, deletes and renames folders and files (never replacing a name, never
// through a link, never a drive root, mount point or the home folder), follows changes of the shown
// folders through watcher threads, and filters the listed files by extension.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/viewer/file_filters.h"
#include "components/viewer/folder_watcher.h"
#include "platform/skin/skinextras.h"
#include "platform/vcl/datalist.h"
#include "platform/vcl/splitter.h"
#include "platform/win32/shell/shell_folder.h"

class QSocketNotifier;

namespace koa::components {

using koa::vcl::TComponent;
using koa::vcl::TObject;

enum TspZUTFileViewerStyles {
  spfvsTreeVisible,
  spfvsListVisible,
  spfvsComboVisible,
  spfvsBtnsVisible,
  spfvsReadOnly,
  spfvsShowRemovable,
  spfvsShowCD,
  spfvsShowRAM,
  spfvsAllowMultiSelect,
  spfvsViewStylePopup,
  spfvsShowSystemContext,
  spfvsShowFileFromDesktop,
  spfvsShowStdBtnImages
};
using TspZUTFileViewerStyleSet = koa::vcl::Set<TspZUTFileViewerStyles>;

// One list entry.
struct TspFVShellItem {
  koa::shell::IDListPtr AbsoluteID;
  koa::shell::IDListPtr RelativeID;
  bool NeedsDetails = true;
  std::string DisplayName;
  std::string TypeName;
  std::string ModifiedText;
  std::int32_t IconIndex = 0;
  std::uint32_t SizeKB = 0;
  std::uint32_t Attributes = 0;
};
using PspFVShellItem = TspFVShellItem*;

inline constexpr unsigned kMsgDeleteNode = 0x8065;
inline constexpr unsigned kMsgRefreshBkgrnd = 0x8079;

using TspFVDeletionEvent = std::function<void(TObject* Sender, const std::string& FileName, bool& Allow)>;
using TspFVMultiDeleteEvent = std::function<void(TObject* Sender, bool& Allow)>;
using TspFVSelectItemEvent =
    std::function<void(TObject* Sender, int Item, PspFVShellItem ShellItem, bool Selected)>;

class TspZUTFileViewer : public koa::vcl::TWinControl, private TFolderWatchOwner {
 public:
  explicit TspZUTFileViewer(TComponent* AOwner);
  ~TspZUTFileViewer() override;

  // Published properties.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) override;
  // Sets the cursor of the viewer and of each of its parts.
  void SetCursor(koa::vcl::TCursor c) override;
  bool DragFiles() const { return drag_files_; }
  // True: entries of the list can be dragged out as files (to a file manager, a burning program).
  void SetDragFiles(bool v);
  int FilterIndex() const { return filter_index_; }
  void SetFilterIndex(int v);
  int TreeWidth();
  void SetTreeWidth(int v);
  int NonClientWidth() const { return non_client_width_; }
  void SetNonClientWidth(int v);
  const std::string& Path() const { return path_; }
  void SetPath(const std::string& v);
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& v);
  const std::string& DirectoryName() const { return directory_name_; }
  void SetDirectoryName(const std::string& v);
  const std::string& Filters() const { return filters_text_; }
  void SetFilters(const std::string& v);
  TspZUTFileViewerStyleSet ViewStyle() const { return view_style_; }
  void SetViewStyle(TspZUTFileViewerStyleSet v);
  koa::vcl::TViewStyle ListViewStyle() const { return list_view_style_; }
  void SetListViewStyle(koa::vcl::TViewStyle v);
  koa::vcl::TImageList* BtnImages() const { return btn_images_; }
  void SetBtnImages(koa::vcl::TImageList* v);
  koa::vcl::TPopupMenu* ListPopupMenu() const { return list_popup_; }
  void SetListPopupMenu(koa::vcl::TPopupMenu* v);
  koa::vcl::TPopupMenu* TreePopupMenu() const { return tree_popup_; }
  void SetTreePopupMenu(koa::vcl::TPopupMenu* v);
  koa::skin::TspSkinData* SkinData() const { return skin_data_; }
  void SetSkinData(koa::skin::TspSkinData* v);

  // Events.
  koa::vcl::TNotifyEvent OnListViewClick, OnListViewDblClick, OnTreeViewClick, OnTreeViewDblClick;
  TspFVDeletionEvent OnDeletion;
  TspFVMultiDeleteEvent OnMultiDelete;
  TspFVDeletionEvent OnAddition;
  koa::vcl::TNotifyEvent OnCreateWindow;
  TspFVSelectItemEvent OnSelectItem;
  koa::vcl::TNotifyEvent OnChangePath;
  koa::vcl::TNotifyEvent OnChange;

  // Operations for the host.
  void LevelUp();
  void Refresh();
  void FillFileList();
  PspFVShellItem GetShellItem(int index) const;
  int ShellItemCount() const { return static_cast<int>(items_.size()); }

  // The child controls (for hosts and tests).
  koa::skin::TspSkinPanel* TopPanel() const { return top_panel_; }
  koa::skin::TspSkinComboBox* PathCombo() const { return combo_; }
  koa::skin::TspSkinSpeedButton* BtnLevelUp() const { return btn_up_; }
  koa::skin::TspSkinSpeedButton* BtnNewFolder() const { return btn_new_; }
  koa::skin::TspSkinSpeedButton* BtnDeleteFolder() const { return btn_delete_; }
  koa::skin::TspSkinSpeedButton* BtnViewStyle() const { return btn_views_; }
  koa::skin::TspSkinPanel* TreePanel() const { return tree_panel_; }
  koa::skin::TspSkinPanel* ListPanel() const { return list_panel_; }
  koa::skin::TspSkinPanel* RightPanel() const { return right_panel_; }
  koa::skin::TspSkinSplitter* TreeSplitter() const { return tree_splitter_; }
  koa::skin::TspSkinSplitter* RightSplitter() const { return right_splitter_; }
  koa::skin::TspSkinTreeView* TreeView() const { return tree_; }
  // The skinned scroll bars of the tree and the list panels (the vertical ones drawn from the
  // skin's "vscrollbar" record), which scroll the tree and the list.
  koa::skin::TspSkinScrollBar* TreeHorzScrollBar() const { return tree_hbar_; }
  koa::skin::TspSkinScrollBar* TreeVertScrollBar() const { return tree_vbar_; }
  koa::skin::TspSkinScrollBar* ListHorzScrollBar() const { return list_hbar_; }
  koa::skin::TspSkinScrollBar* ListVertScrollBar() const { return list_vbar_; }
  koa::vcl::TOwnerDataListView* ListView() const { return list_; }
  koa::skin::TspSkinPopupMenu* ViewStyleMenu() const { return view_menu_; }
  TZUTspFWMessenger* Messenger() const { return messenger_; }
  int TreeWatcherCount() const { return static_cast<int>(tree_watchers_.size()); }
  TZUTspFolderWatcher* ListWatcher() const { return list_watcher_.get(); }
  // Whether changes from outside wait for a folder name being typed in the tree to be finished.
  bool HoldsTreeChanges() const { return !held_reloads_.empty(); }
  const std::vector<std::string>& SelectedFileNames() const { return selected_files_; }
  const std::vector<std::string>& SelectedFolderNames() const { return selected_folders_; }

  void SetParent(koa::vcl::TWinControl* parent) override;
  // Messages.
  void Dispatch(koa::vcl::TMessage& Message) override;
  // Media arrival (0x8000) or removal (0x8004) on the drive with this root; anything else is ignored.
  void WMDeviceChange(unsigned event, const std::string& drive_root);
  // Compares the drives with those seen before and announces what was mounted or unmounted on
  // drives the tree shows (run by the mount-table monitor; tests call it after changing drives).
  void CheckMounts();

  // The item menu the viewer shows on a right-click (its own, while no ListPopupMenu is set).
  koa::vcl::TPopupMenu* ItemMenu() const { return item_menu_; }
  // What a user is told when an operation is refused (tests replace it).
  std::function<void(const std::string& text)> ShowError;

 protected:
  void CreateWnd() override;
  void Notification(TComponent* AComponent, koa::vcl::TOperation Operation) override;

 private:
  // Layout (file_viewer.cpp).
  void UpdateViewStyle(bool creating);
  void ApplyButtonImages();
  void ApplyComboWidth();
  void PositionButtons();
  int AppliedTreeWidth(bool creating) const;
  void BtnViewStyleClick(TObject* Sender);
  void PopupMenuItemClick(TObject* Sender);
  void LoadStandardButtonImages();
  // The controls of the panels, made when the viewer's window is.
  void FillTopPanel();
  void FillTreePanel();
  void FillListPanel();
  void MakeScrollBars(koa::skin::TspSkinPanel* panel, koa::skin::TspSkinScrollBar*& horizontal,
                      koa::skin::TspSkinScrollBar*& vertical);

  // Tree (file_viewer_shell.cpp).
  void InitRootData();
  koa::vcl::TTreeNode* AddNode(koa::vcl::TTreeNode* parent, const std::string& text, LPITEMIDLIST abs,
                               bool has_children);
  LPCITEMIDLIST NodeID(const koa::vcl::TTreeNode* node) const;
  void TreeNodeExpanding(TObject* Sender, koa::vcl::TTreeNode* Node, bool& AllowExpansion);
  void TreeNodeCollapsing(TObject* Sender, koa::vcl::TTreeNode* Node, bool& AllowCollapse);
  void TreeNodeDeletion(TObject* Sender, koa::vcl::TTreeNode* Node);
  void TreeNodeCompare(TObject* Sender, koa::vcl::TTreeNode* N1, koa::vcl::TTreeNode* N2, int Data,
                       int& Compare);
  void TreeNodeChange(TObject* Sender, koa::vcl::TTreeNode* Node);
  void SetTreePath(LPCITEMIDLIST id);
  koa::vcl::TTreeNode* FindDir(LPCITEMIDLIST id, koa::vcl::TTreeNode* start) const;
  bool IsInNode(koa::vcl::TTreeNode* node, LPCITEMIDLIST id) const;
  bool SameID(LPCITEMIDLIST a, LPCITEMIDLIST b) const;
  bool SkipByDriveType(LPCITEMIDLIST abs) const;

  // List.
  void TreeNodeSelect(koa::vcl::TTreeNode* Node, bool Selected);
  void SetListPath(LPCITEMIDLIST id);
  bool PopulateIDList(IShellFolder* folder, LPCITEMIDLIST id);
  void ClearIDList();
  void CheckShellItems(int index);
  void ListViewData(TObject* Sender, koa::vcl::TDataListItem& Item);
  void ListViewSelectItem(TObject* Sender, int Row, bool Selected);
  void ListViewCustomDrawItem(TObject* Sender, int Row, koa::vcl::TColor& Color);
  void SelectRow(int row);

  // Navigation.
  void UpdateComboBoxData();
  void DrawComboItem(koa::vcl::TCanvas* C, int Index, koa::vcl::TRect R, koa::vcl::TOwnerDrawState S,
                     bool list_row);
  void ComboBoxClick(TObject* Sender);
  void BtnLevelUpClick(TObject* Sender);
  void ListViewDblClick(TObject* Sender);
  void ListViewKeyDown(TObject* Sender, koa::vcl::WORD& Key, koa::vcl::TShiftState Shift);
  void TreeViewKeyDown(TObject* Sender, koa::vcl::WORD& Key, koa::vcl::TShiftState Shift);
  void ListViewContextPopup(TObject* Sender, koa::vcl::TPoint MousePos, bool& Handled);

  // Folder operations.
  void SetChangedItem(const std::string& path);
  void BtnNewFolderClick(TObject* Sender);
  void BtnDeleteFolderClick(TObject* Sender);
  void DeleteItem();
  void DeleteTreeItem();
  void ListViewEndEdit(TObject* Sender, int Row, std::string& S);
  void ListViewEditEnded();
  void TreeNodeEdited(TObject* Sender, koa::vcl::TTreeNode* Node, std::string& S);
  void TreeViewEditEnded();
  // A folder of the tree was renamed from one path to another: the folders under it are known by
  // their new paths, and the folder shown (when it is one of them) is shown under its new path.
  void FolderRenamed(koa::vcl::TTreeNode* node, const std::string& from, const std::string& to);
  void MSGDeleteNode(koa::vcl::TMessage& Message);
  void Refuse(const std::string& text);

  // Rows kept in place on the screen through a refresh: the row under the pointer (the one the
  // user is aiming at), else the selected row when it is in sight, else the top row. Rows that come
  // or go above it move the view with them.
  struct TreeAnchor {
    const koa::vcl::TTreeNode* node = nullptr;
    int top = 0;
  };
  void HoldTreeRows();
  void RestoreTreeRows();
  struct ListAnchor {
    koa::shell::IDListPtr relative;
    int left = 0, top = 0;
  };
  ListAnchor HoldListRow() const;
  void RestoreListRow(const ListAnchor& anchor);

  // Change watching.
  bool NeedWatch(koa::vcl::TTreeNode* node) const;
  int FindWatch(koa::vcl::TTreeNode* node) const;
  void StartTreeWatcher(koa::vcl::TTreeNode* node);
  void WatchInAncestor(koa::vcl::TTreeNode* node, bool add);
  void StopTreeWatcher(int index);
  void StopListWatcher();
  void MSGFolderWatcher(koa::vcl::TMessage& Message);
  void ReloadDir(LPCITEMIDLIST id) override;
  LPCITEMIDLIST TreeWatcherFolder(std::uint64_t serial) override;
  LPCITEMIDLIST ListWatcherFolder(std::uint64_t serial) override;
  bool RefreshDir(koa::vcl::TTreeNode* node);
  int SubDirCount(LPCITEMIDLIST id) const;

  // Properties.
  bool enabled_ = true;
  bool show_removable_ = true, show_cd_ = true, show_ram_ = true;
  bool drag_files_ = false;
  bool tree_width_percent_ = false;
  int filter_index_ = 1;
  int tree_width_ = 200;
  int non_client_width_ = 0;
  std::string path_, file_name_, directory_name_, filters_text_;
  std::vector<std::string> selected_files_, selected_folders_;
  TspZUTFileViewerStyleSet view_style_;
  koa::vcl::TViewStyle list_view_style_ = koa::vcl::vsList;
  koa::vcl::TImageList* small_images_;
  koa::vcl::TImageList* large_images_;
  koa::vcl::TImageList* std_btn_images_;
  koa::vcl::TImageList* btn_images_ = nullptr;
  koa::vcl::TPopupMenu* list_popup_ = nullptr;
  koa::vcl::TPopupMenu* tree_popup_ = nullptr;
  koa::skin::TspSkinData* skin_data_ = nullptr;
  TZUTspFileFilters filters_;

  // Children.
  koa::skin::TspSkinPanel* top_panel_ = nullptr;
  koa::skin::TspSkinComboBox* combo_ = nullptr;
  koa::skin::TspSkinSpeedButton *btn_up_ = nullptr, *btn_new_ = nullptr, *btn_delete_ = nullptr,
                                *btn_views_ = nullptr;
  koa::skin::TspSkinPanel* right_panel_ = nullptr;
  koa::skin::TspSkinSplitter* right_splitter_ = nullptr;
  koa::skin::TspSkinPanel* tree_panel_ = nullptr;
  koa::skin::TspSkinTreeView* tree_ = nullptr;
  koa::skin::TspSkinSplitter* tree_splitter_ = nullptr;
  koa::skin::TspSkinPanel* list_panel_ = nullptr;
  koa::skin::TspSkinScrollBar *tree_hbar_ = nullptr, *tree_vbar_ = nullptr;
  koa::skin::TspSkinScrollBar *list_hbar_ = nullptr, *list_vbar_ = nullptr;
  koa::vcl::TOwnerDataListView* list_ = nullptr;
  koa::skin::TspSkinPopupMenu* view_menu_ = nullptr;
  koa::skin::TspSkinPopupMenu* item_menu_ = nullptr;

  // Shell state.
  bool reloading_ = false;
  bool list_stale_ = false;                          // an outside change came while a name was being edited
  std::vector<koa::shell::IDListPtr> held_reloads_;  // folders changed while a tree label was open
  bool updating_combo_ = false;
  bool renamed_in_tree_ = false;  // the path box and the label's place follow once the edit ends
  TreeAnchor tree_anchors_[3];
  int tree_hold_depth_ = 0;
  bool root_ready_ = false;
  int nested_start_ = -1, nested_count_ = -1;
  koa::com::ComPtr<IShellFolder> desktop_;
  koa::com::ComPtr<IShellFolder> list_folder_;
  koa::shell::IDListPtr desktop_id_, computer_id_, network_id_, controls_id_, trash_id_;
  LPCITEMIDLIST current_id_ = nullptr;  // the shown node's list (owned by the node)
  koa::shell::IDListPtr return_to_id_;
  koa::shell::IDListPtr changed_item_;
  std::map<const koa::vcl::TTreeNode*, koa::shell::IDListPtr> node_ids_;
  std::vector<std::unique_ptr<TspFVShellItem>> items_;
  std::vector<const koa::vcl::TTreeNode*> combo_nodes_;

  // Watching.
  std::shared_ptr<koa::vcl::TWindowHandle> handle_;
  TZUTspFWMessenger* messenger_ = nullptr;
  std::vector<std::unique_ptr<TZUTspFolderWatcher>> tree_watchers_;
  std::unique_ptr<TZUTspFolderWatcher> list_watcher_;
  void StartMountMonitor();
  std::vector<koa::shell::ShellDrive> mounted_;
  // An optical drive's disc came or went: its node under Computer takes the drive's new root.
  void RetargetDriveNode(const std::string& old_root, const std::string& new_root);
  int mount_fd_ = -1;
  ::QSocketNotifier* mount_notifier_ = nullptr;
};

}  // namespace koa::components
