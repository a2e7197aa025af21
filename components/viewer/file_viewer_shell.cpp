// The file viewer over the shell namespace: the folder tree, the file list, navigation, folder
// operations and change watching.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QWidget>
#include <algorithm>

#include "components/viewer/file_viewer.h"
#include "components/viewer/list_text.h"
#include "platform/vcl/forms.h"
#include "platform/win32/shell/desktop_link.h"
#include "platform/win32/shell/file_ops.h"
#include "platform/win32/system/shell.h"

namespace koa::components {

using namespace koa::vcl;
using namespace koa::skin;
using koa::shell::IDListPtr;

namespace {

// Shows the hourglass for its lifetime.
class HourGlass {
 public:
  // Saves the screen's current cursor, or crDefault when there is no Screen, so the destructor can
  // put it back. Without a Screen both the constructor and the destructor do nothing.
  HourGlass() : old_(Screen ? Screen->Cursor() : crDefault) {
    if (Screen) Screen->SetCursor(crHourGlass);
  }
  ~HourGlass() {
    if (Screen) Screen->SetCursor(old_);
  }

 private:
  TCursor old_;
};

// Returns the text "0" when the folder or the list is null, when the display-name query fails, or
// when the returned STRRET cannot be converted. A parsing request asks for the full parsing name
// (SHGDN_FORPARSING). Otherwise it asks for the short name shown inside the folder
// (SHGDN_INFOLDER).
std::string NameOf(IShellFolder* folder, LPCITEMIDLIST pidl, bool parsing) {
  if (!folder || !pidl) return "0";
  STRRET s;
  if (FAILED(folder->GetDisplayNameOf(pidl, parsing ? SHGDN_FORPARSING : SHGDN_INFOLDER, &s))) return "0";
  std::string out;
  return koa::shell::StrRetToString(s, pidl, out) ? out : "0";
}

// The wanted bit is passed in as the in/out mask for a single item. The result is true only when
// the query succeeds and the bit comes back set. A null folder or list gives false without any
// call.
bool Attribute(IShellFolder* folder, LPCITEMIDLIST pidl, ULONG bit) {
  ULONG a = bit;
  return folder && pidl && SUCCEEDED(folder->GetAttributesOf(1, &pidl, &a)) && (a & bit);
}

// Binds the folder relative to the desktop. Attach takes over the reference that BindToObject
// returned without adding another. A null argument or a failed bind gives an empty pointer, which
// callers test before use.
koa::com::ComPtr<IShellFolder> Bind(IShellFolder* desktop, LPCITEMIDLIST id) {
  IShellFolder* f = nullptr;
  koa::com::ComPtr<IShellFolder> out;
  if (desktop && id && SUCCEEDED(desktop->BindToObject(id, IID_IShellFolder, reinterpret_cast<void**>(&f))))
    out.Attach(f);
  return out;
}

// The folder a .desktop link points at: "URL=file://..." or an absolute path; empty when none.
std::string DesktopLinkTarget(const std::string& path) {
  // Reads the link file and extracts the folder path it names. DesktopLinkTarget is used only by
  // the double-click handler, which opens the result only when stat finds a directory there.
  return koa::shell::DesktopLinkPath(koa::shell::ReadDesktopLink(path));
}

}  // namespace

// ---- Icons ----

static void EnsureIcons(TImageList* small, TImageList* large, int index) {
  // Grows both image lists until each one holds an image at index. Each round builds one image for
  // k, the larger of the two counts, and appends it to every list that has no image at k yet.
  // Example: both lists hold 10 images and index is 12. The loop runs with k = 10, 11 and 12,
  // adding one image to each list per round.
  while (small->Count() <= index || large->Count() <= index) {
    const int k = std::max(small->Count(), large->Count());
    const std::string name = koa::shell::SystemIconName(k);
    QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
    // When the icon theme has no icon by that name and an application object exists, a standard Qt
    // style icon is chosen from the name's prefix. SP_FileIcon is used for any name not matched.
    if (icon.isNull() && QApplication::instance()) {
      QStyle::StandardPixmap sp = QStyle::SP_FileIcon;
      if (name.rfind("folder", 0) == 0)
        sp = name == "folder-open" ? QStyle::SP_DirOpenIcon : QStyle::SP_DirIcon;
      else if (name.rfind("drive-optical", 0) == 0)
        sp = QStyle::SP_DriveCDIcon;
      else if (name.rfind("drive", 0) == 0)
        sp = QStyle::SP_DriveHDIcon;
      else if (name == "user-home")
        sp = QStyle::SP_DirHomeIcon;
      else if (name == "user-desktop")
        sp = QStyle::SP_DesktopIcon;
      else if (name == "computer")
        sp = QStyle::SP_ComputerIcon;
      else if (name == "network-workgroup")
        sp = QStyle::SP_DriveNetIcon;
      else if (name == "user-trash")
        sp = QStyle::SP_TrashIcon;
      icon = QApplication::style()->standardIcon(sp);
    }
    for (TImageList* l : {small, large}) {
      if (l->Count() > k) continue;
      // When no icon is found, a transparent image of the list's size is still added. This keeps
      // the list's count moving in step with the system icon indices.
      QImage image(l->Width(), l->Height(), QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      if (!icon.isNull())
        image = icon.pixmap(l->Width(), l->Height()).toImage().scaled(l->Width(), l->Height());
      TBitmap bmp;
      bmp.Assign(image);
      l->Add(&bmp);
    }
  }
}

// Returns the system image index of the entry: the small or large icon, and the open or closed
// variant. Because info is zero-initialised, a failed lookup yields index 0.
static int IconOf(LPCITEMIDLIST abs, bool large, bool open) {
  SHFILEINFO info{};
  UINT flags = SHGFI_PIDL | SHGFI_SYSICONINDEX;
  if (!large) flags |= SHGFI_SMALLICON;
  if (open) flags |= SHGFI_OPENICON;
  SHGetFileInfo(abs, 0, &info, sizeof info, flags);
  return info.iIcon;
}

// ---- Tree ----

LPCITEMIDLIST TspZUTFileViewer::NodeID(const TTreeNode* node) const {
  // Each node's Data holds its absolute item ID list. That list is owned by node_ids_. A null node
  // gives a null list.
  return node ? static_cast<LPCITEMIDLIST>(node->Data) : nullptr;
}

// Equality is decided by the desktop folder's CompareIDs on absolute lists. The result is false
// when there is no desktop or either list is null.
bool TspZUTFileViewer::SameID(LPCITEMIDLIST a, LPCITEMIDLIST b) const {
  return desktop_ && a && b && koa::shell::CompareCode(desktop_->CompareIDs(0, a, b)) == 0;
}

// The node takes abs both as its Data and into node_ids_, which owns it from then on. The list is
// freed when that entry is reset or erased in TreeNodeDeletion. The closed and open system icons
// become the node's normal and selected images, and EnsureIcons first makes both indices exist in
// the image lists.
TTreeNode* TspZUTFileViewer::AddNode(TTreeNode* parent, const std::string& text, LPITEMIDLIST abs,
                                     bool has_children) {
  TTreeNode* node = tree_->Items()->AddChildObject(parent, text, abs);
  node_ids_[node].reset(abs);
  const int closed = IconOf(abs, false, false), open = IconOf(abs, false, true);
  EnsureIcons(small_images_, large_images_, std::max(closed, open));
  node->SetImageIndex(closed);
  node->SetSelectedIndex(open);
  node->SetHasChildren(has_children);
  return node;
}

// Sets up the desktop folder, the five special-folder lists and the root node. On failure to reach
// the desktop it reports through Refuse and stops. If any special location fails, the lists
// obtained so far are freed and it returns with root_ready_ still false, so the setters keep only
// storing their values.
void TspZUTFileViewer::InitRootData() {
  current_id_ = nullptr;
  return_to_id_.reset();
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) {
    Refuse("Can not access desktop folder.");
    return;
  }
  desktop_.Attach(desktop);
  LPITEMIDLIST ids[5] = {};
  const int csidls[5] = {CSIDL_DESKTOP, CSIDL_DRIVES, CSIDL_NETWORK, CSIDL_CONTROLS, CSIDL_BITBUCKET};
  for (int i = 0; i < 5; ++i) {
    if (FAILED(SHGetSpecialFolderLocation(nullptr, csidls[i], &ids[i]))) {
      // The slots that were never reached are still null from the array's initialiser.
      for (auto* p : ids) koa::shell::FreeIDList(p);
      return;
    }
  }
  desktop_id_.reset(ids[0]);
  computer_id_.reset(ids[1]);
  network_id_.reset(ids[2]);
  controls_id_.reset(ids[3]);
  trash_id_.reset(ids[4]);
  // The list starts out as the desktop, matching the root node that is selected when nothing else
  // is asked for.
  list_folder_ = desktop_;
  TTreeNode* root =
      tree_->Items()->AddObject(nullptr, NameOf(desktop_.Get(), desktop_id_.get(), false), desktop_id_.get());
  const int closed = IconOf(desktop_id_.get(), false, false), open = IconOf(desktop_id_.get(), false, true);
  EnsureIcons(small_images_, large_images_, std::max(closed, open));
  root->SetImageIndex(closed);
  root->SetSelectedIndex(open);
  root->SetHasChildren(true);
  // The top bar is made at least 7 pixels taller than the path combo box so the box fits inside
  // it.
  if (top_panel_->Height() < combo_->Height() + 7) top_panel_->SetHeight(combo_->Height() + 7);
  // This is set before Expand because TreeNodeExpanding returns at once while it is false. It is
  // also set before the property setters below, which only store their value until it becomes
  // true.
  root_ready_ = true;
  root->Expand(false);
  // The stored values are applied in priority order: file name first, then directory name, then
  // path. When none is stored, the desktop root itself is selected, and the list then shows the
  // desktop.
  if (!file_name_.empty())
    SetFileName(file_name_);
  else if (!directory_name_.empty())
    SetDirectoryName(directory_name_);
  else if (!path_.empty())
    SetPath(path_);
  else
    root->SetSelected(true);
}

// Hides an entry only when at least one of the removable, CD or RAM-disk switches is off, and only
// for entries whose parsing name is an absolute path. The drive type comes from the matching root
// in the drive list (the last match wins). A name not found there is asked of GetDriveType.
bool TspZUTFileViewer::SkipByDriveType(LPCITEMIDLIST abs) const {
  if (show_removable_ && show_cd_ && show_ram_) return false;
  const std::string name = koa::shell::ParsingNameOf(abs);
  if (name.empty() || name[0] != '/') return false;
  // A drive's own type comes from the drive list; nothing is touched on disk for it.
  unsigned type = koa::shell::DRIVE_NO_ROOT_DIR;
  bool found = false;
  for (const auto& d : koa::shell::Drives())
    if (d.root == name) type = d.type, found = true;
  if (!found) type = koa::shell::GetDriveType(name);
  return (type == koa::shell::DRIVE_CDROM && !show_cd_) ||
         (type == koa::shell::DRIVE_REMOVABLE && !show_removable_) ||
         (type == koa::shell::DRIVE_RAMDISK && !show_ram_);
}

// Fills a node's children lazily on its first expansion. This happens only once the root is ready,
// while the node has no child nodes yet, and only if it is marked as having children. Nodes that
// need their own watcher get it before enumeration, so changes made during the listing are already
// caught.
void TspZUTFileViewer::TreeNodeExpanding(TObject*, TTreeNode* Node, bool&) {
  if (!root_ready_ || Node->Count() > 0 || !Node->HasChildren()) return;
  tree_->Items()->BeginUpdate();
  if (NeedWatch(Node)) StartTreeWatcher(Node);
  LPCITEMIDLIST id = NodeID(Node);
  // The desktop's own list is served by the desktop folder itself; any other folder is bound from
  // the desktop.
  koa::com::ComPtr<IShellFolder> folder = id == desktop_id_.get() ? desktop_ : Bind(desktop_.Get(), id);
  if (!folder) {
    tree_->Items()->EndUpdate();
    return;
  }
  IEnumIDList* e = nullptr;
  // When the folder cannot be enumerated, the node loses its expand mark. A failed expansion is
  // therefore not retried on every click.
  if (FAILED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN, &e)) || !e) {
    Node->SetHasChildren(false);
    tree_->Items()->EndUpdate();
    return;
  }
  {
    HourGlass busy;
    // The mark is cleared before the loop, so a folder in which no sub-folder is added ends up
    // without an expand mark.
    Node->SetHasChildren(false);
    LPITEMIDLIST rel;
    while (e->Next(1, &rel, nullptr) == S_OK) {
      IDListPtr relative(rel);
      IDListPtr abs(koa::shell::ConcatIDList(id, rel));
      // The control panel and the trash are never added as tree nodes. Entries whose absolute list
      // cannot be built are skipped as well.
      if (!abs || SameID(abs.get(), controls_id_.get()) || SameID(abs.get(), trash_id_.get())) continue;
      if (SkipByDriveType(abs.get())) continue;
      // Ownership of the absolute list passes to AddNode, which stores it in node_ids_. Each
      // child's expand mark comes from the folder's has-subfolder attribute, so no sub-folder is
      // enumerated here.
      AddNode(Node, NameOf(folder.Get(), rel, false), abs.release(),
              Attribute(folder.Get(), rel, SFGAO_HASSUBFOLDER));
    }
    e->Release();
    Node->AlphaSort();
  }
  // Once the children exist, this folder's path is added to the watcher of the nearest watched
  // ancestor (nothing happens for nodes that have their own watcher).
  WatchInAncestor(Node, true);
  tree_->Items()->EndUpdate();
}

// inotify watches one folder, not a subtree: a watched node's watcher also watches the folders of
// its expanded descendants, so a change anywhere the tree shows under it reaches it.
void TspZUTFileViewer::WatchInAncestor(TTreeNode* node, bool add) {
  // Nodes that have their own watcher are left alone. The walk goes up to the first ancestor that
  // owns a watcher, then adds the node's folder to it or removes it, and stops there. Example:
  // Home, a child of the desktop, has its own watcher; expanding Home/Documents adds Documents to
  // Home's watcher. A node with a non-absolute parsing name changes nothing.
  if (!node || NeedWatch(node)) return;
  for (TTreeNode* a = node->Parent(); a; a = a->Parent()) {
    const int w = FindWatch(a);
    if (w < 0) continue;
    const std::string path = koa::shell::ParsingNameOf(NodeID(node));
    if (path.empty() || path[0] != '/') return;
    if (add)
      tree_watchers_[static_cast<size_t>(w)]->AddFolder(path);
    else
      tree_watchers_[static_cast<size_t>(w)]->RemoveFolder(path);
    return;
  }
}

// The desktop root can never be collapsed. Collapsing any other node selects it, deletes its
// children, and takes its folder off the ancestor's watcher or stops its own. The expand mark is
// then set again, so the next expansion enumerates the folder afresh.
void TspZUTFileViewer::TreeNodeCollapsing(TObject*, TTreeNode* Node, bool& AllowCollapse) {
  if (!Node->Parent()) {
    AllowCollapse = false;  // the desktop stays open
    return;
  }
  tree_->Items()->BeginUpdate();
  // Selecting the node first moves the selection out of the branch that is about to be deleted, so
  // the list shows this folder rather than a removed child.
  Node->SetSelected(true);
  Node->DeleteChildren();
  WatchInAncestor(Node, false);
  if (NeedWatch(Node)) {
    const int w = FindWatch(Node);
    if (w >= 0) StopTreeWatcher(w);
  }
  Node->SetHasChildren(true);
  tree_->Items()->EndUpdate();
}

// Clears every reference to a node that is going away. Its folder is removed from the ancestor's
// watcher, its own watcher is stopped, and current_id_, the scroll anchors and the path-box rows
// stop pointing at it. Erasing the node_ids_ entry, which frees the ID list, comes last because
// the steps before it still read the list through NodeID.
void TspZUTFileViewer::TreeNodeDeletion(TObject*, TTreeNode* Node) {
  if (Node->Count() > 0) WatchInAncestor(Node, false);
  if (Node->Expanded() && NeedWatch(Node)) {
    const int w = FindWatch(Node);
    if (w >= 0) StopTreeWatcher(w);
  }
  if (NodeID(Node) == current_id_) current_id_ = nullptr;
  for (auto& a : tree_anchors_)
    if (a.node == Node) a.node = nullptr;
  // Path-box rows keep their positions; a null row is neither drawn nor acted on by DrawComboItem
  // and ComboBoxClick.
  std::replace(combo_nodes_.begin(), combo_nodes_.end(), static_cast<const TTreeNode*>(Node),
               static_cast<const TTreeNode*>(nullptr));
  node_ids_.erase(Node);
}

void TspZUTFileViewer::TreeNodeCompare(TObject*, TTreeNode* N1, TTreeNode* N2, int, int& Compare) {
  // The sign of the desktop's CompareIDs on the two absolute lists decides the order; without a
  // desktop, every pair counts as equal.
  Compare = desktop_ ? koa::shell::CompareCode(desktop_->CompareIDs(0, NodeID(N1), NodeID(N2))) : 0;
}

void TspZUTFileViewer::TreeNodeChange(TObject*, TTreeNode* Node) {
  TreeNodeSelect(Node, true);
}

// Opens the tree down to an absolute list. For each prefix of 1 to count−1 items, the matching
// child of the current node is found and expanded, which enumerates its children on the way. The
// last loop then selects the full match among the children of the node reached. Example:
// Computer/drive/folder has 3 items. Prefix 1 opens Computer, prefix 2 opens the drive, and the
// folder is selected. A prefix without a match leaves cur where it is.
void TspZUTFileViewer::SetTreePath(LPCITEMIDLIST id) {
  TTreeNode* cur = tree_ ? tree_->Items()->GetFirstNode() : nullptr;
  if (!cur || !id) return;
  const int count = koa::shell::IDListCount(id);
  for (int k = 1; k < count; ++k) {
    IDListPtr prefix(koa::shell::CopyIDListPrefix(id, k));
    for (int i = 0; i < cur->Count(); ++i) {
      if (SameID(NodeID(cur->Item(i)), prefix.get())) {
        cur = cur->Item(i);
        cur->Expand(false);
        break;
      }
    }
  }
  for (int i = 0; i < cur->Count(); ++i) {
    TTreeNode* child = cur->Item(i);
    if (!SameID(NodeID(child), id)) continue;
    // Selecting an already selected node raises no change, so the listing is run directly to show
    // the folder again.
    if (child == tree_->Selected())
      TreeNodeSelect(child, true);
    else
      child->SetSelected(true);
    break;
  }
  if (tree_->Selected()) tree_->Selected()->MakeVisible();
}

// Until the tree, list and root are ready, the path is only stored; InitRootData applies it later.
// An empty path selects the desktop. A path the desktop cannot parse keeps the current selection,
// falling back to the desktop only when nothing is selected.
void TspZUTFileViewer::SetPath(const std::string& v) {
  if (!tree_ || !list_ || !root_ready_) {
    path_ = v;
    return;
  }
  TTreeNode* root = tree_->Items()->GetFirstNode();
  if (v.empty()) {
    if (root) root->SetSelected(true);
    return;
  }
  LPITEMIDLIST id = nullptr;
  if (SUCCEEDED(desktop_->ParseDisplayName(nullptr, v.c_str(), &id)) && id) {
    IDListPtr parsed(id);
    SetTreePath(parsed.get());
  } else if (!tree_->Selected() && root) {
    root->SetSelected(true);
  }
}

// Depth-first search over the nodes that already exist. Nothing is expanded, so a folder inside an
// unenumerated branch is not found.
TTreeNode* TspZUTFileViewer::FindDir(LPCITEMIDLIST id, TTreeNode* start) const {
  if (!start) return nullptr;
  if (SameID(NodeID(start), id)) return start;
  for (int i = 0; i < start->Count(); ++i)
    if (TTreeNode* n = FindDir(id, start->Item(i))) return n;
  return nullptr;
}

// Looks only at the node's direct children.
bool TspZUTFileViewer::IsInNode(TTreeNode* node, LPCITEMIDLIST id) const {
  for (int i = 0; node && i < node->Count(); ++i)
    if (SameID(NodeID(node->Item(i)), id)) return true;
  return false;
}

// ---- Rows kept under the pointer ----

namespace {
// The point of the screen where the pointer is, in a view's viewport; false when it is elsewhere.
bool PointerIn(const QAbstractItemView* view, QPoint& at) {
  // The cursor's global position is mapped into the viewport. A hidden view, or a pointer outside
  // the viewport rectangle, gives false.
  if (!view || !view->isVisible()) return false;
  at = view->viewport()->mapFromGlobal(QCursor::pos());
  return view->viewport()->rect().contains(at);
}
}  // namespace

// Calls may nest: only the outermost call records anchors, and only the matching outermost
// RestoreTreeRows uses them. Three candidates are recorded in priority order, each with its
// current top y: the node under the pointer, the selected node if it is in sight, and the top
// node.
void TspZUTFileViewer::HoldTreeRows() {
  if (tree_hold_depth_++ > 0 || !tree_) return;
  for (auto& a : tree_anchors_) a = {};
  auto* view = static_cast<QAbstractItemView*>(tree_->Widget());
  const int height = view->viewport()->height();
  auto in_sight = [&](const TTreeNode* n) {
    if (!n) return false;
    const TRect r = n->DisplayRect(false);
    // A node is in sight when it has a non-empty rectangle that overlaps the viewport vertically.
    return r.Bottom > r.Top && r.Bottom > 0 && r.Top < height;
  };
  QPoint at;
  if (PointerIn(view, at)) {
    const QPoint c = view->viewport()->mapTo(view, at);
    tree_anchors_[0].node = tree_->GetNodeAt(c.x(), c.y());
  }
  if (in_sight(tree_->Selected())) tree_anchors_[1].node = tree_->Selected();
  tree_anchors_[2].node = tree_->TopItem();
  for (auto& a : tree_anchors_)
    if (a.node) a.top = a.node->DisplayRect(false).Top;
}

// Only the call that brings the depth back to zero restores anything. The first anchor that is
// still laid out scrolls the view by the distance it moved. Example: the anchor's top was 40; two
// 18-pixel rows appeared above it, so it is now at 76. Adding 36 to the scroll value brings it
// back to 40.
void TspZUTFileViewer::RestoreTreeRows() {
  if (tree_hold_depth_ == 0 || --tree_hold_depth_ > 0 || !tree_) return;
  auto* view = static_cast<QAbstractItemView*>(tree_->Widget());
  for (auto& a : tree_anchors_) {
    if (!a.node) continue;
    const TRect r = a.node->DisplayRect(false);  // lays the tree out as it is now
    // A node inside a folded branch has an empty rectangle, so the next anchor is tried instead.
    if (r.Bottom <= r.Top) continue;             // inside a folded branch
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(bar->value() + r.Top - a.top);
    break;
  }
  // The anchors are cleared so that no node pointer outlives the refresh.
  for (auto& a : tree_anchors_) a = {};
}

// Picks a row to keep in place in the list, in priority order: the row under the pointer, else the
// first selected row in sight, else the top row. The anchor holds a copy of the row's relative
// list, because items_ is rebuilt before RestoreListRow looks the entry up again.
TspZUTFileViewer::ListAnchor TspZUTFileViewer::HoldListRow() const {
  ListAnchor anchor;
  if (!list_ || items_.empty()) return anchor;
  QAbstractItemView* view = list_->CurrentView();
  int row = -1;
  QPoint at;
  if (PointerIn(view, at)) {
    const QPoint c = view->viewport()->mapTo(list_->Widget(), at);
    row = list_->RowAt(c.x(), c.y());
  }
  if (row < 0) {
    for (int r : list_->SelectedRows()) {
      const QRect v = view->visualRect(view->model()->index(r, 0));
      if (v.intersects(view->viewport()->rect())) {
        row = r;
        break;
      }
    }
  }
  if (row < 0) {
    // The point (1, 1) falls inside the first visible row at the viewport's top-left corner.
    const QModelIndex top = view->indexAt(QPoint(1, 1));
    row = top.isValid() ? top.row() : -1;
  }
  // An anchor with no row (out of range or none found) has a null list, and RestoreListRow then
  // does nothing.
  if (row < 0 || row >= ShellItemCount()) return anchor;
  const TRect r = list_->DisplayRect(row);
  anchor.relative.reset(koa::shell::CopyIDList(items_[static_cast<size_t>(row)]->RelativeID.get()));
  anchor.left = r.Left;
  anchor.top = r.Top;
  return anchor;
}

// Finds the anchored entry in the new listing using the shown folder's CompareIDs and shifts both
// scroll bars by the distance it moved. Nothing changes when the entry is gone or has no
// rectangle.
void TspZUTFileViewer::RestoreListRow(const ListAnchor& anchor) {
  if (!anchor.relative || !list_ || !list_folder_) return;
  for (int row = 0; row < ShellItemCount(); ++row) {
    if (koa::shell::CompareCode(list_folder_->CompareIDs(
            0, items_[static_cast<size_t>(row)]->RelativeID.get(), anchor.relative.get())) != 0)
      continue;
    QAbstractItemView* view = list_->CurrentView();
    const TRect r = list_->DisplayRect(row);  // lays the list out as it is now
    if (r.Bottom <= r.Top) return;
    QScrollBar* h = view->horizontalScrollBar();
    QScrollBar* v = view->verticalScrollBar();
    h->setValue(h->value() + r.Left - anchor.left);
    v->setValue(v->value() + r.Top - anchor.top);
    return;
  }
}

// ---- List ----

void TspZUTFileViewer::ClearIDList() {
  // Destroys every entry; GetShellItem pointers handed out before become invalid. Callers set the
  // list's item count afterwards.
  items_.clear();
}

// Shows the selected node's folder in the list. This is ignored while ReloadDir refreshes the
// tree, so nodes removed or reselected there do not relist midway. At the desktop level the list
// comes either from enumerating the desktop, when the ShowFileFromDesktop style is set, or from
// the root's child nodes. OnChangePath fires in both cases.
void TspZUTFileViewer::TreeNodeSelect(TTreeNode* Node, bool Selected) {
  if (!Selected || reloading_ || !Node || !list_) return;
  list_->ClearSelection();
  list_->SetItemFocused(-1);
  if (!Node->Parent()) {
    {
      HourGlass busy;
      list_folder_ = desktop_;
      ClearIDList();
      if (view_style_.Contains(spfvsShowFileFromDesktop)) {
        PopulateIDList(desktop_.Get(), NodeID(Node));
      } else {
        // Icon and small-icon layouts take large system icons; the list and report layouts take
        // small ones. CheckShellItems makes the same choice.
        const bool large = list_view_style_ == vsIcon || list_view_style_ == vsSmallIcon;
        for (int i = 0; i < Node->Count(); ++i) {
          auto rec = std::make_unique<TspFVShellItem>();
          // At the desktop level, a child's absolute list is also its list relative to the
          // desktop, so both fields get copies of the same list.
          rec->RelativeID.reset(koa::shell::CopyIDList(NodeID(Node->Item(i))));
          rec->AbsoluteID.reset(koa::shell::CopyIDList(NodeID(Node->Item(i))));
          rec->DisplayName = Node->Item(i)->Text();
          rec->IconIndex = IconOf(rec->AbsoluteID.get(), large, false);
          SHFILEINFO info{};
          SHGetFileInfo(rec->AbsoluteID.get(), 0, &info, sizeof info, SHGFI_PIDL | SHGFI_TYPENAME);
          rec->TypeName = info.szTypeName;
          // These entries are never looked up on disk, so their size, date and attributes stay
          // zero.
          rec->NeedsDetails = false;
          items_.push_back(std::move(rec));
        }
        list_->SetItemCount(static_cast<int>(items_.size()));
        if (!items_.empty()) {
          list_->SetItemIndex(0);
          list_->MakeVisible(0);
        }
      }
    }
    // With path_ empty, the new-folder, delete and rename operations all return at once, because
    // each one requires path_ to start with '/'.
    path_.clear();
    current_id_ = NodeID(Node);
    UpdateComboBoxData();
  } else {
    SetListPath(NodeID(Node));
  }
  if (OnChangePath) OnChangePath(this);
}

// Binds the folder, rebuilds the path box and lists the folder. A new list watcher is made when
// the folder differs from the one shown, or when the current watcher is missing or terminated. A
// live watcher on the same folder is kept. When listing fails, the list is emptied and watching
// stops. list_folder_ becomes the bound folder either way.
void TspZUTFileViewer::SetListPath(LPCITEMIDLIST id) {
  const bool same = SameID(id, current_id_);
  koa::com::ComPtr<IShellFolder> folder = Bind(desktop_.Get(), id);
  if (!folder) return;
  UpdateComboBoxData();
  if (PopulateIDList(folder.Get(), id)) {
    if (!list_watcher_ || list_watcher_->Terminated() || !same) {
      StopListWatcher();
      list_watcher_ = std::make_unique<TZUTspFolderWatcher>(handle_, koa::shell::ParsingNameOf(id), id,
                                                            kChangeFileAndDirName);
      // The list watcher follows the shown folder itself and none of its sub-folders.
      list_watcher_->WatchSubtree = false;
      list_watcher_->Resume();
    }
    current_id_ = id;
    path_ = koa::shell::ParsingNameOf(id);
  } else {
    // The folder cannot be listed: nothing of the previous one stays.
    ClearIDList();
    list_->SetItemCount(0);
    StopListWatcher();
  }
  list_folder_ = folder;
}

// Lists a folder into items_ and returns false, leaving the entries untouched, when it cannot be
// enumerated. Relisting the folder already shown keeps the aimed-at row in place and reselects the
// entries that were selected, matched by copies of their relative lists. Filters and OnAddition
// apply only to entries that are not folders.
bool TspZUTFileViewer::PopulateIDList(IShellFolder* folder, LPCITEMIDLIST id) {
  const bool same = SameID(id, current_id_);
  HourGlass busy;
  // The same folder listed again: the row aimed at (or the selected one) stays where it is.
  const ListAnchor anchor = same ? HoldListRow() : ListAnchor{};
  std::vector<IDListPtr> remembered;
  if (same)
    for (int row : list_->SelectedRows())
      if (row < ShellItemCount())
        remembered.emplace_back(koa::shell::CopyIDList(items_[row]->RelativeID.get()));
  list_->ClearSelection();
  list_->SetItemFocused(-1);
  IEnumIDList* e = nullptr;
  if (FAILED(
          folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &e)) ||
      !e)
    return false;
  // Set before building the entries, so the relative lists and the folder used to compare them
  // belong together.
  list_folder_ = folder;
  ClearIDList();
  const TspFVShellItem* return_to = nullptr;
  LPITEMIDLIST rel;
  while (e->Next(1, &rel, nullptr) == S_OK) {
    IDListPtr relative(rel);
    IDListPtr abs(koa::shell::ConcatIDList(id, rel));
    // Unlike the tree, the list skips only the control panel; the trash can appear as an entry.
    if (!abs || SameID(abs.get(), controls_id_.get())) continue;
    if (SkipByDriveType(abs.get())) continue;
    // The extension filter and OnAddition both see the full parsing name of the file.
    if ((filters_.Count() > 0 || OnAddition) && !Attribute(folder, rel, SFGAO_FOLDER)) {
      const std::string name = NameOf(folder, rel, true);
      if (!FilterPasses(filters_, filter_index_, name)) continue;
      if (OnAddition) {
        bool allow = true;
        OnAddition(this, name, allow);
        if (!allow) continue;
      }
    }
    auto rec = std::make_unique<TspFVShellItem>();
    rec->DisplayName = NameOf(folder, rel, false);
    rec->RelativeID = std::move(relative);
    rec->AbsoluteID = std::move(abs);
    // return_to_id_ is set by the Up button to the folder being left and is consumed on its first
    // match. Example: going up from /home/a/b lists /home/a with b selected.
    if (return_to_id_ && SameID(return_to_id_.get(), rec->AbsoluteID.get())) {
      return_to = rec.get();
      return_to_id_.reset();
    }
    items_.push_back(std::move(rec));
  }
  e->Release();
  // Sorted with the folder's CompareIDs, the same comparison that RestoreListRow and the
  // reselection below use to find entries.
  std::sort(items_.begin(), items_.end(), [folder](const auto& a, const auto& b) {
    return koa::shell::CompareCode(folder->CompareIDs(0, a->RelativeID.get(), b->RelativeID.get())) < 0;
  });
  list_->SetItemCount(ShellItemCount());
  // Selection priority: the folder just left, if one was found. Otherwise, for a new folder or
  // when nothing was remembered, the first row. Otherwise each remembered entry that still exists
  // is selected again, and entries that vanished are skipped.
  if (return_to) {
    for (int i = 0; i < ShellItemCount(); ++i)
      if (items_[i].get() == return_to) SelectRow(i);
  } else if (!same || remembered.empty()) {
    if (!items_.empty()) SelectRow(0);
  } else {
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
      for (int row = ShellItemCount() - 1; row >= 0; --row) {
        if (koa::shell::CompareCode(folder->CompareIDs(0, items_[row]->RelativeID.get(), it->get())) == 0) {
          list_->SetSelected(row, true);
          break;
        }
      }
    }
    // When none of the remembered entries survived, the first row is taken; otherwise the current
    // row gets the focus mark back.
    if (!items_.empty() && list_->ItemIndex() < 0)
      SelectRow(0);
    else if (list_->ItemIndex() >= 0)
      list_->SetItemFocused(list_->ItemIndex());
  }
  // The anchor is restored last, after the selection calls above, which may have scrolled the
  // view.
  RestoreListRow(anchor);
  return true;
}

// Makes the row current and scrolls it into view.
void TspZUTFileViewer::SelectRow(int row) {
  list_->SetItemIndex(row);
  list_->MakeVisible(row);
}

// Fills an entry's details the first time its row is drawn. stat is tried first and lstat second,
// so an entry stat cannot follow is still found with its own data. Folders are typed "Folder".
// Files are typed from the MIME type matched on the name's extension, with the shell's type name
// as fallback. Entries without a file-system path are typed "System Folder".
void TspZUTFileViewer::CheckShellItems(int index) {
  TspFVShellItem* r = items_[static_cast<size_t>(index)].get();
  if (!r->NeedsDetails) return;
  const bool large = list_view_style_ == vsIcon || list_view_style_ == vsSmallIcon;
  r->IconIndex = IconOf(r->AbsoluteID.get(), large, false);
  const auto path = koa::shell::PathOfIDList(r->AbsoluteID.get());
  struct stat st {};
  const bool found = path && (stat(path->c_str(), &st) == 0 || lstat(path->c_str(), &st) == 0);
  if (found && S_ISDIR(st.st_mode)) {
    r->TypeName = "Folder";
  } else if (path) {
    // The type from the name alone: reading contents could block on a pipe or a stalled mount.
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(QString::fromStdString(r->DisplayName),
                                                           QMimeDatabase::MatchExtension);
    r->TypeName = mime.isDefault() ? std::string() : mime.comment().toStdString();
    if (r->TypeName.empty()) {
      SHFILEINFO info{};
      SHGetFileInfo(r->AbsoluteID.get(), 0, &info, sizeof info, SHGFI_PIDL | SHGFI_TYPENAME);
      r->TypeName = info.szTypeName;
    }
  } else {
    r->TypeName = "System Folder";
  }
  r->SizeKB = found ? SizeKB(static_cast<std::uint64_t>(st.st_size)) : 1;
  r->ModifiedText = found ? ModifiedText(st.st_mtime) : std::string();
  r->Attributes = found ? EntryAttributes(st, r->DisplayName) : 0;
  r->NeedsDetails = false;
}

// The owner-data list asks for each row it draws. The entry's details are filled on demand and its
// icon index is made to exist in the image lists. The sub-items follow the report columns: size
// (blank for folders), type, modified and attribute letters.
void TspZUTFileViewer::ListViewData(TObject*, TDataListItem& Item) {
  if (Item.Index < 0 || Item.Index >= ShellItemCount()) return;
  CheckShellItems(Item.Index);
  const TspFVShellItem* r = items_[static_cast<size_t>(Item.Index)].get();
  EnsureIcons(small_images_, large_images_, r->IconIndex);
  Item.Caption = r->DisplayName;
  Item.ImageIndex = r->IconIndex;
  const bool folder = r->Attributes & kAttrDirectory;
  Item.SubItems = {folder ? std::string() : SizeText(r->SizeKB), r->TypeName, r->ModifiedText,
                   AttributeLetters(r->Attributes)};
}

// Entries with the hidden attribute are drawn in the gray-text color.
void TspZUTFileViewer::ListViewCustomDrawItem(TObject*, int Row, TColor& Color) {
  if (Row >= 0 && Row < ShellItemCount() && (items_[static_cast<size_t>(Row)]->Attributes & kAttrHidden))
    Color = clGrayText;
}

void TspZUTFileViewer::ListViewSelectItem(TObject*, int Row, bool Selected) {
  // The host receives the row's entry, or null when the row is outside items_.
  if (OnSelectItem)
    OnSelectItem(this, Row, Row >= 0 && Row < ShellItemCount() ? items_[Row].get() : nullptr, Selected);
}

// The pointer stays valid only until the list is rebuilt or cleared; null for an index out of
// range.
PspFVShellItem TspZUTFileViewer::GetShellItem(int index) const {
  return index >= 0 && index < ShellItemCount() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

// Lists the shown folder again. The desktop is refreshed through its node. Any other folder goes
// through SetListPath with the same ID, so the selection and scroll position survive. Nothing
// happens before the root is ready or when no folder is shown.
void TspZUTFileViewer::Refresh() {
  if (current_id_ && list_ && root_ready_) {
    TTreeNode* root = tree_->Items()->GetFirstNode();
    if (root && current_id_ == NodeID(root))
      TreeNodeSelect(root, true);
    else
      SetListPath(current_id_);
  }
}

// Until the root is ready, the name is only stored. Otherwise the parent folder is shown and the
// entry whose absolute list matches is selected and scrolled into view. The parent is everything
// before the last '/'. Example: "/etc/hosts" shows "/etc", and "/hosts" shows "/". An empty name
// only clears the selection.
void TspZUTFileViewer::SetFileName(const std::string& v) {
  if (!tree_ || !list_ || !root_ready_) {
    file_name_ = v;
    return;
  }
  if (v.empty()) {
    list_->ClearSelection();
    file_name_.clear();
    return;
  }
  const size_t slash = v.rfind('/');
  SetPath(slash == 0 ? "/" : v.substr(0, slash));
  IDListPtr parsed(koa::shell::ParseAbsolute(v));
  if (!parsed) return;
  for (int i = 0; i < ShellItemCount(); ++i) {
    if (SameID(items_[i]->AbsoluteID.get(), parsed.get())) {
      list_->ClearSelection();
      list_->SetItemIndex(i);
      list_->MakeVisible(i);
      break;
    }
  }
}

// Works like SetFileName, except that the matching entry is selected without being scrolled into
// view.
void TspZUTFileViewer::SetDirectoryName(const std::string& v) {
  if (!tree_ || !list_ || !root_ready_) {
    directory_name_ = v;
    return;
  }
  if (v.empty()) {
    list_->ClearSelection();
    directory_name_.clear();
    return;
  }
  const size_t slash = v.rfind('/');
  SetPath(slash == 0 ? "/" : v.substr(0, slash));
  IDListPtr parsed(koa::shell::ParseAbsolute(v));
  if (!parsed) return;
  for (int i = 0; i < ShellItemCount(); ++i) {
    if (SameID(items_[i]->AbsoluteID.get(), parsed.get())) {
      list_->ClearSelection();
      list_->SetItemIndex(i);
      break;
    }
  }
}

// Rebuilds the selected-name vectors from the list's selected rows. Rows are split into folders
// and files by the shell's folder attribute. The desktop level gives nothing. Inside the Network
// folder, only folders are collected. FileName and DirectoryName then become the first name of
// each vector, or empty.
void TspZUTFileViewer::FillFileList() {
  selected_files_.clear();
  selected_folders_.clear();
  TTreeNode* sel = tree_ ? tree_->Selected() : nullptr;
  if (sel && sel->Parent()) {
    const bool network = SameID(NodeID(sel), network_id_.get());
    for (int row : list_->SelectedRows()) {
      if (row >= ShellItemCount()) continue;
      const TspFVShellItem* r = items_[row].get();
      const std::string name = koa::shell::ParsingNameOf(r->AbsoluteID.get());
      if (Attribute(list_folder_.Get(), r->RelativeID.get(), SFGAO_FOLDER))
        selected_folders_.push_back(name);
      else if (!network)
        selected_files_.push_back(name);
    }
  }
  file_name_ = selected_files_.empty() ? std::string() : selected_files_.front();
  directory_name_ = selected_folders_.empty() ? std::string() : selected_folders_.front();
}

// ---- Navigation ----

void TspZUTFileViewer::UpdateComboBoxData() {
  // Rebuilds the path box from the desktop's children and the selected node's chain up to the
  // root, following the rows that BuildPathComboRows lays out. combo_nodes_ runs parallel to the
  // box's items. updating_combo_ keeps ComboBoxClick from acting while the box is rebuilt; its old
  // value is restored afterwards, so nested rebuilds stay guarded.
  if (!combo_ || !tree_) return;
  TTreeNode* root = tree_->Items()->GetFirstNode();
  std::vector<const void*> top, chain;
  for (int i = 0; root && i < root->Count(); ++i) top.push_back(root->Item(i));
  TTreeNode* sel = tree_->Selected();
  for (TTreeNode* n = sel; n && n->Parent(); n = n->Parent()) chain.push_back(n);
  const PathComboRows rows = BuildPathComboRows(root, top, chain, sel && sel == root);
  combo_nodes_.clear();
  const bool was = updating_combo_;
  updating_combo_ = true;
  combo_->SetItemIndex(-1);
  combo_->Items()->Clear();
  for (const void* p : rows.rows) {
    const auto* n = static_cast<const TTreeNode*>(p);
    combo_nodes_.push_back(n);
    combo_->Items()->Add(n ? n->Text() : std::string());
  }
  nested_start_ = rows.nested_start;
  nested_count_ = rows.nested_count;
  combo_->SetItemIndex(rows.item_index);
  updating_combo_ = was;
}

// Draws one path-box row: the node's tree icon, indented by PathComboIndent and centred
// vertically, then its text 4 pixels to the right of the icon. Null or out-of-range rows are
// skipped.
void TspZUTFileViewer::DrawComboItem(TCanvas* C, int Index, TRect R, TOwnerDrawState, bool list_row) {
  if (Index < 0 || Index >= static_cast<int>(combo_nodes_.size()) || !combo_nodes_[Index]) return;
  const TTreeNode* n = combo_nodes_[Index];
  const int indent = PathComboIndent(Index, list_row, nested_start_, nested_count_, small_images_->Width());
  if (n->ImageIndex() >= 0 && n->ImageIndex() < small_images_->Count())
    small_images_->Draw(C, R.Left + indent, R.Top + (R.Height() - small_images_->Height()) / 2,
                        n->ImageIndex());
  // The text's rectangle starts right of the icon: a solid brush fills the rectangle it is given.
  const int x = R.Left + indent + small_images_->Width() + 4;
  C->TextRect(Rect(x, R.Top, std::max(x, R.Right), R.Bottom), x,
              R.Top + (R.Height() - C->TextHeight(n->Text())) / 2, n->Text());
}

// Picking a row selects its tree node. The selection change then lists that folder through
// TreeNodeChange.
void TspZUTFileViewer::ComboBoxClick(TObject*) {
  if (updating_combo_ || !combo_) return;
  const int i = combo_->ItemIndex();
  if (i < 0 || i >= static_cast<int>(combo_nodes_.size()) || !combo_nodes_[i]) return;
  const_cast<TTreeNode*>(combo_nodes_[i])->SetSelected(true);
  if (tree_->Selected()) tree_->Selected()->MakeVisible();
}

// Only works when a row above the current one exists in the path box. return_to_id_ holds the
// folder being left only while the box changes rows, so a listing run during that change selects
// the folder just left. It is cleared afterwards whether or not it was used.
void TspZUTFileViewer::BtnLevelUpClick(TObject*) {
  if (!tree_ || !tree_->Selected() || !combo_ || combo_->ItemIndex() <= 0) return;
  return_to_id_.reset(koa::shell::CopyIDList(NodeID(tree_->Selected())));
  combo_->SetItemIndex(combo_->ItemIndex() - 1);
  return_to_id_.reset();
  if (tree_->Selected()) tree_->Selected()->MakeVisible();
}

void TspZUTFileViewer::LevelUp() {
  BtnLevelUpClick(this);
}

// Opens the entry under the list's current row. At the desktop level, an entry's relative list is
// already absolute, so it goes straight to the tree. Folders open in the tree through their
// absolute list. A name longer than ".desktop" that ends in it is treated as a link. Any other
// file goes to OnListViewDblClick.
void TspZUTFileViewer::ListViewDblClick(TObject* Sender) {
  const int row = list_->ItemIndex();
  if (row < 0 || row >= ShellItemCount()) return;
  TspFVShellItem* r = items_[row].get();
  TTreeNode* sel = tree_->Selected();
  if (sel && !sel->Parent()) {
    SetTreePath(r->RelativeID.get());
    return;
  }
  if (Attribute(list_folder_.Get(), r->RelativeID.get(), SFGAO_FOLDER)) {
    IDListPtr abs(koa::shell::ConcatIDList(current_id_, r->RelativeID.get()));
    SetTreePath(abs.get());
    return;
  }
  const std::string name = NameOf(list_folder_.Get(), r->RelativeID.get(), true);
  if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
    // A link: a folder target opens in the tree; any other target changes nothing.
    const std::string target = DesktopLinkTarget(name);
    struct stat st;
    if (!target.empty() && stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      IDListPtr id(koa::shell::ParseAbsolute(target));
      if (id) SetTreePath(id.get());
    }
    return;
  }
  if (OnListViewDblClick) OnListViewDblClick(Sender);
}

void TspZUTFileViewer::ListViewKeyDown(TObject* Sender, WORD& Key, TShiftState Shift) {
  // Backspace goes up one level, Delete deletes the selection, Ctrl+A selects all, and any other
  // key goes to OnKeyDown.
  if (list_->IsEditing()) return;  // keys belong to the editor
  switch (Key) {
    case VK_BACK:
      BtnLevelUpClick(this);
      break;
    case VK_RETURN: {
      const int row = list_->ItemIndex();
      TTreeNode* sel = tree_->Selected();
      // On a file inside a real folder, the host's OnKeyDown sees the Return key first; the key is
      // then handled like a double-click.
      if (row >= 0 && row < ShellItemCount() && sel && sel->Parent() &&
          !Attribute(list_folder_.Get(), items_[row]->RelativeID.get(), SFGAO_FOLDER) && OnKeyDown)
        OnKeyDown(this, Key, Shift);
      ListViewDblClick(Sender);
      break;
    }
    case VK_DELETE:
      DeleteItem();
      break;
    case 'A':
      if (Shift.Contains(ssCtrl)) list_->SelectAll();
      break;
    default:
      if (OnKeyDown) OnKeyDown(this, Key, Shift);
  }
}

void TspZUTFileViewer::TreeViewKeyDown(TObject*, WORD& Key, TShiftState Shift) {
  // While a node label is being edited, the tree's keys belong to the editor. Delete removes the
  // shown folder, and other keys go to OnKeyDown.
  if (tree_->IsEditing()) return;
  if (Key == VK_DELETE)
    DeleteTreeItem();
  else if (OnKeyDown)
    OnKeyDown(this, Key, Shift);
}

// The item menu: Open (the desktop's opener, started from an argument vector), Copy location, and
// Move to Trash after the host's permission (the same OnDeletion question a delete asks; nothing
// is moved without it, and nothing in the read-only style).
void TspZUTFileViewer::ListViewContextPopup(TObject*, TPoint MousePos, bool& Handled) {
  // The menu is built only when no host list menu is set, the system-context style is on, and a
  // folder below the desktop is shown. A click on empty space targets the shown folder; a click on
  // a row targets that entry.
  if (list_popup_ || !view_style_.Contains(spfvsShowSystemContext)) return;
  TTreeNode* sel = tree_->Selected();
  if (!sel || !sel->Parent()) return;
  const int row = list_->RowAt(MousePos.X, MousePos.Y);
  std::string path;
  if (row < 0) {
    path = koa::shell::ParsingNameOf(current_id_);
  } else if (row < ShellItemCount()) {
    path = koa::shell::ParsingNameOf(items_[row]->AbsoluteID.get());
    // Right-clicking an unselected row makes it the current row; right-clicking a selected row
    // keeps a multi-selection intact.
    if (!list_->IsSelected(row)) list_->SetItemIndex(row);
  }
  // Entries whose parsing name is not an absolute path get no menu.
  if (path.empty() || path[0] != '/') return;
  // The previous menu is destroyed before a new one is made, so only one item menu exists at a
  // time.
  delete item_menu_;
  item_menu_ = new TspSkinPopupMenu(this);
  auto add = [this](const char* caption, TNotifyEvent click) {
    auto* mi = new TMenuItem(item_menu_);
    mi->SetCaption(caption);
    mi->OnClick = std::move(click);
    item_menu_->Items()->Add(mi);
  };
  add("Open",
      [path](TObject*) { koa::sys::ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, 1); });
  add("Copy location", [path](TObject*) {
    if (QGuiApplication::clipboard()) QGuiApplication::clipboard()->setText(QString::fromStdString(path));
  });
  if (row >= 0 && !view_style_.Contains(spfvsReadOnly)) {
    add("Move to Trash", [this, path](TObject*) {
      // allow starts false, so without an OnDeletion handler nothing is moved.
      bool allow = false;
      if (OnDeletion) OnDeletion(this, path, allow);
      if (!allow) return;
      if (koa::shell::IsProtectedFolder(path)) {
        Refuse(koa::shell::OpResultText(koa::shell::OpResult::kProtected));
        return;
      }
      // Recorded before the move, so the watcher's report of this change can be ignored once.
      SetChangedItem(path);
      if (!QFile::moveToTrash(QString::fromStdString(path)))
        Refuse("The item could not be moved to the trash.");
      Refresh();
    });
  }
  const TPoint at = list_->ClientToScreen(MousePos);
  item_menu_->Popup(at.X, at.Y);
  Handled = true;
}

// ---- Folder operations ----

void TspZUTFileViewer::Refuse(const std::string& text) {
  // Without a ShowError handler, refusals are silent.
  if (ShowError) ShowError(text);
}

// Records the root of the drive holding path as the list that MSGFolderWatcher ignores once, when
// a change message carries it. A path on no known drive records nothing, and the earlier value
// stays.
void TspZUTFileViewer::SetChangedItem(const std::string& path) {
  const auto drive = koa::shell::DriveOfPath(path);
  if (!drive) return;
  changed_item_.reset(koa::shell::ParseAbsolute(drive->root));
}

// Creates a new folder in the shown real folder, unless the read-only style is set. Names are
// tried in order: "New Folder", then "New Folder1", "New Folder2" and so on. Example: when "New
// Folder" and "New Folder1" exist, "New Folder2" is made. Any result other than "exists" stops
// with a refusal.
void TspZUTFileViewer::BtnNewFolderClick(TObject*) {
  TTreeNode* sel = tree_ ? tree_->Selected() : nullptr;
  if (!sel || !sel->Parent() || view_style_.Contains(spfvsReadOnly) || path_.empty() || path_[0] != '/')
    return;
  SetChangedItem(path_);
  const std::string base = koa::shell::CollapseSlashes(path_ + "/New Folder");
  std::string candidate = base;
  bool made = false;
  for (int i = 1; i < 0xFFFF; ++i) {
    const auto r = koa::shell::CreateFolder(candidate);
    if (r == koa::shell::OpResult::kOk) {
      made = true;
      break;
    }
    if (r != koa::shell::OpResult::kExists) {
      Refuse(koa::shell::OpResultText(r));
      return;
    }
    candidate = koa::shell::CollapseSlashes(path_ + "/New Folder" + std::to_string(i));
  }
  if (!made) return;
  const std::string name = candidate.substr(candidate.rfind('/') + 1);
  LPITEMIDLIST rel = nullptr;
  // When the new name cannot be parsed in the shown folder, the folder exists on disk but appears
  // only at the next listing.
  if (FAILED(list_folder_->ParseDisplayName(nullptr, name.c_str(), &rel)) || !rel) return;
  auto rec = std::make_unique<TspFVShellItem>();
  rec->RelativeID.reset(rel);
  rec->AbsoluteID.reset(koa::shell::ConcatIDList(current_id_, rel));
  rec->DisplayName = name;
  // A tree node is added only when the selected node is already enumerated, or when it has no
  // children and so gains its first one. An unenumerated node lists the new folder itself when
  // expanded.
  if (sel->Count() > 0 || !sel->HasChildren()) {
    tree_->Items()->BeginUpdate();
    AddNode(sel, name, koa::shell::CopyIDList(rec->AbsoluteID.get()),
            Attribute(desktop_.Get(), rec->AbsoluteID.get(), SFGAO_HASSUBFOLDER));
    sel->AlphaSort();
    tree_->Items()->EndUpdate();
  }
  // Appended at the end, out of sorted order. When the list is visible, its label is opened for
  // editing at once.
  items_.push_back(std::move(rec));
  list_->ClearSelection();
  list_->SetItemCount(ShellItemCount());
  const int last = ShellItemCount() - 1;
  list_->MakeVisible(last);
  list_->SetItemIndex(last);
  if (list_panel_->Visible()) {
    list_->SetFocus();
    list_->EditCaption(last);
  }
}

// Acts on whichever of the list and the tree has the focus; nothing happens when neither has it.
void TspZUTFileViewer::BtnDeleteFolderClick(TObject*) {
  if (list_ && list_->Focused())
    DeleteItem();
  else if (tree_ && tree_->Focused())
    DeleteTreeItem();
}

// Deletes the selected entries of a real folder. Nothing happens without OnDeletion or
// OnMultiDelete, in the read-only style, or with no selection. OnMultiDelete, when set, is asked
// once for all entries; otherwise OnDeletion is asked for each path.
void TspZUTFileViewer::DeleteItem() {
  if (view_style_.Contains(spfvsReadOnly) || !list_ || list_->SelCount() == 0 ||
      (!OnDeletion && !OnMultiDelete))
    return;
  TTreeNode* sel = tree_->Selected();
  // Nothing at the desktop level: its entries are no folder's files.
  if (!sel || !sel->Parent() || path_.empty() || path_[0] != '/') return;
  if (OnMultiDelete) {
    bool allow = false;
    OnMultiDelete(this, allow);
    if (!allow) return;
  }
  std::vector<int> rows = list_->SelectedRows();
  list_->ClearSelection();
  // Rows are processed from the highest down, so erasing an entry never shifts a row still to
  // come. Example: rows {2, 5} erase 5 first, then 2.
  std::sort(rows.rbegin(), rows.rend());
  bool show_again = false;
  std::string refused;
  for (int row : rows) {
    if (row >= ShellItemCount()) continue;
    TspFVShellItem* r = items_[row].get();
    const std::string path = koa::shell::CollapseSlashes(path_ + "/" + r->DisplayName);
    if (!OnMultiDelete) {
      bool allow = false;
      OnDeletion(this, path, allow);
      if (!allow) continue;
    }
    const bool folder = Attribute(list_folder_.Get(), r->RelativeID.get(), SFGAO_FOLDER);
    SetChangedItem(path);
    // A folder is deleted with all its contents; anything else is deleted as a single entry.
    const auto result = folder ? koa::shell::DeleteFolderTree(path) : koa::shell::DeleteEntry(path);
    if (result == koa::shell::OpResult::kOk) {
      if (folder) {
        for (int i = 0; i < sel->Count(); ++i) {
          if (SameID(NodeID(sel->Item(i)), r->AbsoluteID.get())) {
            tree_->Items()->BeginUpdate();
            sel->Item(i)->Delete();
            tree_->Items()->EndUpdate();
            break;
          }
        }
      }
      items_.erase(items_.begin() + row);
    } else {
      // After a folder fails to delete, the folder is shown again so the tree and list match the
      // disk. Only the last refusal text is reported.
      if (folder) show_again = true;
      refused = koa::shell::OpResultText(result);
    }
  }
  list_->SetItemCount(ShellItemCount());
  if (!refused.empty()) Refuse(refused);
  if (show_again) SetPath(path_);
}

// Deletes the folder shown by the selected node, which is path_, including its contents. Nothing
// happens in the read-only style, at the desktop, or for a virtual folder. Without a handler
// nothing happens either: OnMultiDelete is asked if set; otherwise OnDeletion must exist and allow
// it.
void TspZUTFileViewer::DeleteTreeItem() {
  TTreeNode* sel = tree_ ? tree_->Selected() : nullptr;
  if (view_style_.Contains(spfvsReadOnly) || !sel || !sel->Parent()) return;
  const std::string path = path_;
  if (path.empty() || path[0] != '/') return;  // virtual folders are not deleted
  if (OnMultiDelete) {
    bool allow = false;
    OnMultiDelete(this, allow);
    if (!allow) return;
  } else {
    bool allow = false;
    if (!OnDeletion) return;
    OnDeletion(this, path, allow);
    if (!allow) return;
  }
  SetChangedItem(path);
  const auto result = koa::shell::DeleteFolderTree(path);
  if (result == koa::shell::OpResult::kOk) {
    tree_->Items()->BeginUpdate();
    sel->Delete();
    tree_->Items()->EndUpdate();
  } else {
    Refuse(koa::shell::OpResultText(result));
    // On failure the folder is shown again, so the tree and list reflect what is still on disk.
    SetPath(path);
  }
}

// S is both the edited text and the label that ends up shown. Setting it back to the old name
// undoes the edit. A rename is refused at the desktop level and for invalid names; a failed rename
// reports the reason.
void TspZUTFileViewer::ListViewEndEdit(TObject*, int Row, std::string& S) {
  if (Row < 0 || Row >= ShellItemCount()) return;
  TspFVShellItem* r = items_[Row].get();
  TTreeNode* sel = tree_->Selected();
  if (!sel || !sel->Parent() || path_.empty() || path_[0] != '/') {
    S = r->DisplayName;  // nothing is renamed at the desktop level
    return;
  }
  if (S == r->DisplayName) return;
  const std::string from = koa::shell::CollapseSlashes(path_ + "/" + r->DisplayName);
  const std::string to = koa::shell::CollapseSlashes(path_ + "/" + S);
  koa::shell::OpResult result = koa::shell::OpResult::kBadName;
  if (koa::shell::IsValidEntryName(S)) {
    SetChangedItem(from);
    result = koa::shell::RenameEntry(from, to);
  }
  if (result != koa::shell::OpResult::kOk) {
    S = r->DisplayName;  // the label returns to the old name
    Refuse(koa::shell::OpResultText(result));
    return;
  }
  LPITEMIDLIST rel = nullptr;
  // When the entry was renamed on disk but its new name cannot be parsed, it is dropped from the
  // list.
  if (FAILED(list_folder_->ParseDisplayName(nullptr, S.c_str(), &rel)) || !rel) {
    items_.erase(items_.begin() + Row);
    list_->SetItemCount(ShellItemCount());
    return;
  }
  IDListPtr relative(rel);
  IDListPtr abs(koa::shell::ConcatIDList(current_id_, rel));
  // When the renamed entry is a folder with a node under the selected one, the node takes the new
  // name and list. Its descendants follow through FolderRenamed, and the siblings are sorted
  // again.
  if (sel->Count() > 0) {
    for (int i = 0; i < sel->Count(); ++i) {
      TTreeNode* n = sel->Item(i);
      if (!SameID(NodeID(n), r->AbsoluteID.get())) continue;
      tree_->Items()->BeginUpdate();
      n->SetText(S);
      LPITEMIDLIST copy = koa::shell::CopyIDList(abs.get());
      n->Data = copy;
      node_ids_[n].reset(copy);
      FolderRenamed(n, from, to);
      sel->AlphaSort();
      tree_->Items()->EndUpdate();
      break;
    }
  }
  r->RelativeID = std::move(relative);
  r->AbsoluteID = std::move(abs);
  r->DisplayName = S;
  // The entry's type, size and date are read again the next time its row is drawn.
  r->NeedsDetails = true;
  list_->UpdateItems(Row, Row);
}

void TspZUTFileViewer::ListViewEditEnded() {
  // An outside change that came during the edit ended the list's watcher and was not shown: the
  // folder is listed again (which watches it again), the edited entry staying selected.
  if (!list_stale_ || !list_ || list_->IsEditing()) return;
  // The flag is cleared before listing again, so this runs only once per stale edit.
  list_stale_ = false;
  if (!current_id_ || !tree_->Selected() || !tree_->Selected()->Parent()) return;
  const int row = list_->ItemIndex();
  if (row >= 0 && row < ShellItemCount())
    return_to_id_.reset(koa::shell::CopyIDList(items_[row]->AbsoluteID.get()));
  SetListPath(current_id_);
  return_to_id_.reset();
}

// Renames a tree folder on disk when its label edit ends; the desktop root cannot be renamed. The
// new path keeps the old parent. Example: "/home/u/docs" renamed to "notes" becomes
// "/home/u/notes". When the name is unchanged, invalid or refused, S gets the old label back.
void TspZUTFileViewer::TreeNodeEdited(TObject*, TTreeNode* Node, std::string& S) {
  const std::string old = Node->Text();
  if (!Node->Parent() || S == old) {
    S = old;
    return;
  }
  const std::string from = koa::shell::ParsingNameOf(NodeID(Node));
  if (from.empty() || from[0] != '/' || !koa::shell::IsValidEntryName(S)) {
    S = old;
    Refuse(koa::shell::OpResultText(from.empty() || from[0] != '/' ? koa::shell::OpResult::kNotAPath
                                                                   : koa::shell::OpResult::kBadName));
    return;
  }
  const std::string to = from.substr(0, from.rfind('/') + 1) + S;
  SetChangedItem(from);
  const auto result = koa::shell::RenameEntry(from, to);
  if (result != koa::shell::OpResult::kOk) {
    S = old;
    Refuse(koa::shell::OpResultText(result));
    return;
  }
  IDListPtr parsed(koa::shell::ParseAbsolute(to));
  if (parsed) {
    const bool shown = NodeID(Node) == current_id_;
    LPITEMIDLIST copy = parsed.release();
    Node->Data = copy;
    node_ids_[Node].reset(copy);
    // current_id_ must move to the new list, because the reset above freed the one it pointed at.
    if (shown) current_id_ = copy;
    if (shown) path_ = to;
    FolderRenamed(Node, from, to);
  }
  // TreeViewEditEnded updates the path box and scrolls the label into view once the editor has
  // closed.
  renamed_in_tree_ = true;
}

// Walks the renamed node's descendants in tree order and gives each one whose path starts with
// from + "/" the list of its new path. Example: renaming /a/b to /a/c gives /a/b/x/y the list for
// /a/c/x/y. When the shown folder was among them, or is the renamed node itself, it is listed
// again under its new path.
void TspZUTFileViewer::FolderRenamed(TTreeNode* node, const std::string& from, const std::string& to) {
  bool shown = NodeID(node) == current_id_;
  // Every folder the tree shows under the renamed one, by its new path.
  for (TTreeNode* n = node->GetFirstChild(); n && n != node->GetNextSibling(); n = n->GetNext()) {
    bool inside = false;
    for (TTreeNode* p = n->Parent(); p && !inside; p = p->Parent()) inside = p == node;
    // The walk stops at the first node that is not inside the renamed branch. This also covers a
    // last child, whose next sibling is null.
    if (!inside) break;
    const std::string path = koa::shell::ParsingNameOf(NodeID(n));
    if (path.compare(0, from.size() + 1, from + "/") != 0) continue;
    IDListPtr moved(koa::shell::ParseAbsolute(to + path.substr(from.size())));
    if (!moved) continue;
    const bool was_shown = NodeID(n) == current_id_;
    LPITEMIDLIST copy = moved.release();
    n->Data = copy;
    node_ids_[n].reset(copy);  // frees the old list
    if (was_shown) current_id_ = copy, shown = true;
  }
  if (!shown || !current_id_) return;
  // The list names its entries by the new path, and its watcher is started for it afresh.
  path_ = koa::shell::ParsingNameOf(current_id_);
  StopListWatcher();
  SetListPath(current_id_);
}

// Runs once the tree editor has closed. Folder refreshes that ReloadDir held back during the edit
// are replayed in arrival order. They are moved out first, so the vector is empty while they run.
void TspZUTFileViewer::TreeViewEditEnded() {
  if (tree_->IsEditing()) return;
  if (renamed_in_tree_) {
    // The path box shows the names on disk, and the renamed folder's label is in sight.
    renamed_in_tree_ = false;
    UpdateComboBoxData();
    if (combo_) combo_->Repaint();
    if (tree_->Selected()) tree_->Selected()->MakeVisible();
  }
  // In the order the changes came; a refresh may open no label, so none is held again.
  std::vector<IDListPtr> held = std::move(held_reloads_);
  // A moved-from vector is left in an unspecified state; clearing it gives a known empty one.
  held_reloads_.clear();
  for (const IDListPtr& id : held) ReloadDir(id.get());
}

// Deletes the node passed in LParam, but only when node_ids_ knows it as one of this tree's nodes.
void TspZUTFileViewer::MSGDeleteNode(TMessage& Message) {
  // Only a node of this tree is deleted; any other value is ignored.
  auto* node = reinterpret_cast<TTreeNode*>(Message.LParam);
  if (!tree_ || !node_ids_.count(node)) return;
  tree_->Items()->BeginUpdate();
  node->Delete();
  tree_->Items()->EndUpdate();
}

// ---- Change watching ----

bool TspZUTFileViewer::NeedWatch(TTreeNode* node) const {
  // The desktop's direct children and the drives under Computer each get their own watcher. Every
  // deeper node is watched through the watcher of its nearest such ancestor.
  if (!node || !node->Parent()) return false;
  if (!node->Parent()->Parent()) return true;
  return SameID(NodeID(node->Parent()), computer_id_.get());
}

int TspZUTFileViewer::FindWatch(TTreeNode* node) const {
  // Matches by the watcher's folder list; -1 when no watcher follows that node's folder.
  for (size_t i = 0; i < tree_watchers_.size(); ++i)
    if (SameID(tree_watchers_[i]->FolderID(), NodeID(node))) return static_cast<int>(i);
  return -1;
}

// The watcher follows the node's folder by its parsing name and is started at once. It posts its
// messages through handle_.
void TspZUTFileViewer::StartTreeWatcher(TTreeNode* node) {
  auto w = std::make_unique<TZUTspFolderWatcher>(handle_, koa::shell::ParsingNameOf(NodeID(node)),
                                                 NodeID(node), kChangeFileAndDirName);
  tree_watchers_.push_back(std::move(w));
  tree_watchers_.back()->Resume();
}

// The watcher is taken out of the vector, and the messenger's entry for its serial is dropped,
// before the thread is waited for. A bad index does nothing.
void TspZUTFileViewer::StopTreeWatcher(int index) {
  if (index < 0 || index >= static_cast<int>(tree_watchers_.size())) return;
  std::unique_ptr<TZUTspFolderWatcher> w = std::move(tree_watchers_[static_cast<size_t>(index)]);
  tree_watchers_.erase(tree_watchers_.begin() + index);
  if (messenger_) messenger_->Remove(w->Serial());
  w->TerminateAndWait();
}

void TspZUTFileViewer::StopListWatcher() {
  if (!list_watcher_) return;
  if (messenger_) messenger_->Remove(list_watcher_->Serial());
  list_watcher_->TerminateAndWait();
  list_watcher_.reset();
}

// A WParam of 1 stops and drops the watcher with that serial. Any other WParam is the changed
// folder's list. When it matches the viewer's own recorded change, the message is ignored once.
// Otherwise the serial is signalled to the messenger.
void TspZUTFileViewer::MSGFolderWatcher(TMessage& Message) {
  const auto serial = static_cast<std::uint64_t>(Message.LParam);
  if (Message.WParam == 1) {
    for (size_t i = 0; i < tree_watchers_.size(); ++i)
      if (tree_watchers_[i]->Serial() == serial) {
        StopTreeWatcher(static_cast<int>(i));
        return;
      }
    if (list_watcher_ && list_watcher_->Serial() == serial) StopListWatcher();
    return;
  }
  const auto id = reinterpret_cast<LPCITEMIDLIST>(Message.WParam);
  // The viewer's own change on this drive: its echo is ignored once.
  if (changed_item_ && SameID(changed_item_.get(), id)) {
    changed_item_.reset();
    return;
  }
  // Ending the list watcher makes the next SetListPath start a fresh one even for the same folder,
  // since a terminated watcher fails its check.
  if (list_watcher_ && list_watcher_->Serial() == serial) list_watcher_->Terminate();
  if (messenger_) messenger_->AddSignal(serial);
}

// Returns the folder list of the tree watcher with this serial; null when none has it.
LPCITEMIDLIST TspZUTFileViewer::TreeWatcherFolder(std::uint64_t serial) {
  for (auto& w : tree_watchers_)
    if (w->Serial() == serial) return w->FolderID();
  return nullptr;
}

// Returns the list watcher's folder only when the serial is the list watcher's own.
LPCITEMIDLIST TspZUTFileViewer::ListWatcherFolder(std::uint64_t serial) {
  return list_watcher_ && list_watcher_->Serial() == serial ? list_watcher_->FolderID() : nullptr;
}

// Refreshes the node for a changed folder. While a tree label is being edited, the change is
// queued once per folder for TreeViewEditEnded. The visible rows are held before the refresh and
// restored afterwards.
void TspZUTFileViewer::ReloadDir(LPCITEMIDLIST id) {
  // A refresh would take away the label being typed in the tree (a node that vanished goes, its
  // siblings are sorted again): the folder is refreshed once the edit ends.
  if (tree_->IsEditing()) {
    if (std::none_of(held_reloads_.begin(), held_reloads_.end(),
                     [&](const IDListPtr& h) { return SameID(h.get(), id); }))
      held_reloads_.emplace_back(koa::shell::CopyIDList(id));
    return;
  }
  // Only a folder that already has a node is refreshed; a change elsewhere is dropped.
  TTreeNode* node = FindDir(id, tree_->Items()->GetFirstNode());
  if (!node) return;
  HoldTreeRows();
  // Set so that selection changes caused by deleted nodes do not list folders midway through the
  // refresh. The list is relisted once at the end instead.
  reloading_ = true;
  tree_->Items()->BeginUpdate();
  const bool list_too = SameID(id, current_id_) && list_ && !list_->IsEditing();
  // While a name is edited the list stays as it is; it is listed again when the edit ends.
  if (SameID(id, current_id_) && list_ && list_->IsEditing()) list_stale_ = true;
  RefreshDir(node);
  reloading_ = false;
  if (list_too) {
    // The shown node may have gone in the refresh: the nearest surviving node is shown instead.
    TTreeNode* sel = tree_->Selected();
    if (!sel) {
      sel = tree_->Items()->GetFirstNode();
      if (sel) sel->SetSelected(true);
    } else if (sel->Parent()) {
      SetListPath(NodeID(sel));
    } else {
      TreeNodeSelect(sel, true);
    }
  }
  tree_->Items()->EndUpdate();
  RestoreTreeRows();
}

// Brings a node's branch in line with the disk and returns false when the node itself was deleted.
// A folder that is gone counts -1. A drive under Computer keeps its node, emptied. The root is
// kept. Any other node is deleted. Children are refreshed first, from last to first, so a deletion
// does not skip its neighbour.
bool TspZUTFileViewer::RefreshDir(TTreeNode* node) {
  const int count = SubDirCount(NodeID(node));
  if (count == -1) {
    if (node->Parent() && SameID(NodeID(node->Parent()), computer_id_.get())) {
      node->DeleteChildren();  // an empty drive keeps its node
      node->SetHasChildren(true);
      return true;
    }
    if (!node->Parent()) return true;
    node->Delete();
    return false;
  }
  const bool not_enumerated = node->Count() == 0 && node->HasChildren();
  for (int i = node->Count() - 1; i >= 0; --i) RefreshDir(node->Item(i));
  // An unenumerated node is left for its expansion to fill. A node whose child count equals the
  // folder's sub-folder count is taken as unchanged.
  if (not_enumerated || node->Count() == count) return true;
  LPCITEMIDLIST id = NodeID(node);
  koa::com::ComPtr<IShellFolder> folder = id == desktop_id_.get() ? desktop_ : Bind(desktop_.Get(), id);
  if (!folder) return true;
  IEnumIDList* e = nullptr;
  // Only folders not yet present are added; folders that vanished were removed by the children's
  // own refresh above.
  if (SUCCEEDED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS, &e)) && e) {
    LPITEMIDLIST rel;
    bool added = false;
    while (e->Next(1, &rel, nullptr) == S_OK) {
      IDListPtr relative(rel);
      IDListPtr abs(koa::shell::ConcatIDList(id, rel));
      if (!abs || IsInNode(node, abs.get()) || SameID(abs.get(), controls_id_.get()) ||
          SameID(abs.get(), trash_id_.get()))
        continue;
      AddNode(node, NameOf(folder.Get(), rel, false), abs.release(),
              Attribute(folder.Get(), rel, SFGAO_HASSUBFOLDER));
      added = true;
    }
    e->Release();
    if (added) node->AlphaSort();
  }
  return true;
}

// Counts a folder's sub-folders, or returns -1 when it is gone. The desktop, and names containing
// ":///", are counted by enumerating the shell namespace; such a folder that cannot be bound gives
// -1. Any other name must stat as a directory first.
int TspZUTFileViewer::SubDirCount(LPCITEMIDLIST id) const {
  const std::string path = koa::shell::ParsingNameOf(id);
  if (id == desktop_id_.get() || (!path.empty() && path.find(":///") != std::string::npos)) {
    // Virtual folders are counted through the namespace.
    koa::com::ComPtr<IShellFolder> folder = id == desktop_id_.get() ? desktop_ : Bind(desktop_.Get(), id);
    if (!folder) return -1;
    IEnumIDList* e = nullptr;
    int n = 0;
    if (SUCCEEDED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS, &e)) && e) {
      LPITEMIDLIST rel;
      while (e->Next(1, &rel, nullptr) == S_OK) {
        koa::shell::FreeIDList(rel);
        ++n;
      }
      e->Release();
    }
    return n;
  }
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  // Sub-folders that are not hidden (the tree's own refresh lists folders only).
  koa::com::ComPtr<IShellFolder> folder = Bind(desktop_.Get(), id);
  if (!folder) return -1;
  IEnumIDList* e = nullptr;
  int n = 0;
  if (SUCCEEDED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS, &e)) && e) {
    LPITEMIDLIST rel;
    while (e->Next(1, &rel, nullptr) == S_OK) {
      koa::shell::FreeIDList(rel);
      ++n;
    }
    e->Release();
  }
  return n;
}

// The drive's node is found by a list built from the root string, since a drive that was just
// removed can no longer be parsed. On arrival (0x8000) the node is collapsed, or its children
// dropped, and marked expandable so that it is read afresh; when shown, it is listed again. On
// removal (0x8004) the node is emptied; when shown, the list is emptied and its watcher stopped.
void TspZUTFileViewer::WMDeviceChange(unsigned event, const std::string& drive_root) {
  if (!desktop_ || !tree_ || !computer_id_) return;
  // The drive's own list (it may no longer be mounted, so it is not parsed from its path).
  IDListPtr item(koa::shell::MakeItem(koa::shell::ItemKind::kDrive, koa::shell::kFlagDirectory, drive_root));
  IDListPtr id(item ? koa::shell::ConcatIDList(computer_id_.get(), item.get()) : nullptr);
  if (!id) return;
  TTreeNode* node = FindDir(id.get(), tree_->Items()->GetFirstNode());
  if (!node) return;
  tree_->Items()->BeginUpdate();
  if (event == 0x8000) {
    const bool selected = node == tree_->Selected();
    if (node->Expanded())
      node->Collapse(false);
    else
      node->DeleteChildren();
    node->SetHasChildren(true);
    if (selected) SetListPath(NodeID(node));
  } else if (event == 0x8004) {
    node->DeleteChildren();
    if (node == tree_->Selected()) {
      ClearIDList();
      list_->SetItemCount(0);
      StopListWatcher();
    }
  }
  tree_->Items()->EndUpdate();
}

// Compares the drive list with the one from the last check, then keeps the new list for the next
// check.
void TspZUTFileViewer::CheckMounts() {
  std::vector<koa::shell::ShellDrive> now = koa::shell::Drives();
  auto has = [](const std::vector<koa::shell::ShellDrive>& list, const std::string& root) {
    return std::any_of(list.begin(), list.end(),
                       [&](const koa::shell::ShellDrive& d) { return d.root == root; });
  };
  // An optical drive whose disc was mounted or unmounted keeps its node: the node is known by the
  // disc's mount point, or by the drive's device node again, and is read afresh below.
  for (const auto& d : now) {
    if (d.device.empty()) continue;
    for (const auto& was : mounted_)
      if (was.device == d.device && was.root != d.root) RetargetDriveNode(was.root, d.root);
  }
  // A file system gone from a drive: its branch empties. One mounted on a drive the tree shows: the
  // drive is read afresh. A new drive of its own is not announced (the Computer node lists it when
  // expanded again).
  for (const auto& d : mounted_)
    if (!has(now, d.root)) WMDeviceChange(0x8004, d.root);
  for (const auto& d : now)
    if (!has(mounted_, d.root)) WMDeviceChange(0x8000, d.root);
  mounted_ = std::move(now);
}

// Gives the drive node found under the old root the list, name and icons of the new root.
// Collapsing it first stops its watcher and drops children that belonged to the old folder. When
// the node is the one shown, current_id_ follows the new list and the path box is rebuilt.
void TspZUTFileViewer::RetargetDriveNode(const std::string& old_root, const std::string& new_root) {
  if (!desktop_ || !tree_ || !computer_id_) return;
  auto drive_id = [this](const std::string& root) {
    IDListPtr item(koa::shell::MakeItem(koa::shell::ItemKind::kDrive, koa::shell::kFlagDirectory, root));
    return IDListPtr(item ? koa::shell::ConcatIDList(computer_id_.get(), item.get()) : nullptr);
  };
  IDListPtr old_id = drive_id(old_root), new_id = drive_id(new_root);
  if (!old_id || !new_id) return;
  TTreeNode* node = FindDir(old_id.get(), tree_->Items()->GetFirstNode());
  if (!node) return;
  tree_->Items()->BeginUpdate();
  if (node->Expanded()) node->Collapse(false);  // its watcher stops with the old folder
  const bool shown = NodeID(node) == current_id_;
  LPITEMIDLIST id = new_id.release();
  node->Data = id;
  // The reset frees the old list, which is why current_id_ is moved as well when it pointed there.
  node_ids_[node].reset(id);
  if (shown) current_id_ = id;
  koa::com::ComPtr<IShellFolder> computer = Bind(desktop_.Get(), computer_id_.get());
  node->SetText(NameOf(computer.Get(), koa::shell::LastItem(id), false));
  const int closed = IconOf(id, false, false), open = IconOf(id, false, true);
  EnsureIcons(small_images_, large_images_, std::max(closed, open));
  node->SetImageIndex(closed);
  node->SetSelectedIndex(open);
  tree_->Items()->EndUpdate();
  if (shown) UpdateComboBoxData();
}

// Takes the starting drive list, then watches the mount table. When the file cannot be opened,
// mount changes are never checked.
void TspZUTFileViewer::StartMountMonitor() {
  mounted_ = koa::shell::Drives();
  // The kernel marks the mount table as changed (an exceptional condition on the open file).
  mount_fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mount_fd_ < 0) return;
  mount_notifier_ = new QSocketNotifier(mount_fd_, QSocketNotifier::Exception, Widget());
  QObject::connect(mount_notifier_, &QSocketNotifier::activated, Widget(), [this] {
    char buf[4096];
    // Each time the notifier fires, the table is read from the start through to the end before
    // CheckMounts compares the drives.
    lseek(mount_fd_, 0, SEEK_SET);
    while (read(mount_fd_, buf, sizeof buf) > 0) {
    }
    CheckMounts();
  });
}

}  // namespace koa::components
