#include "components/viewer/file_viewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/skin/skin.h"
#include "platform/vcl/tests/test_env.h"
#include "platform/win32/shell/tests/shell_fixture.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/shell.h"

namespace koa::components {
namespace {

namespace fs = std::filesystem;
using namespace koa::vcl;
using namespace koa::skin;
using namespace std::chrono_literals;
using koa::shell::testing::ShellFixture;

// A host form with a viewer on it.
struct Host {
  TForm form{nullptr};
  TspZUTFileViewer* v = new TspZUTFileViewer(&form);
  std::vector<std::string> errors;
  explicit Host(int width = 400, bool show = true) {
    form.SetBounds(0, 0, width, 300);
    v->SetParent(&form);
    v->SetBounds(0, 0, width, 300);
    v->ShowError = [this](const std::string& e) { errors.push_back(e); };
    if (show) testing::ShowAndWait(&form);
  }
  std::vector<std::string> TopNodes() const {
    std::vector<std::string> out;
    TTreeNode* root = v->TreeView()->Items()->GetFirstNode();
    for (int i = 0; root && i < root->Count(); ++i) out.push_back(root->Item(i)->Text());
    return out;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < v->ShellItemCount(); ++i) out.push_back(v->GetShellItem(i)->DisplayName);
    return out;
  }
  TTreeNode* Node(const std::string& text, TTreeNode* from = nullptr) const {
    if (!from) from = v->TreeView()->Items()->GetFirstNode();
    if (from->Text() == text) return from;
    for (int i = 0; i < from->Count(); ++i)
      if (TTreeNode* n = Node(text, from->Item(i))) return n;
    return nullptr;
  }
  int Row(const std::string& name) const {
    for (int i = 0; i < v->ShellItemCount(); ++i)
      if (v->GetShellItem(i)->DisplayName == name) return i;
    return -1;
  }
  std::string Cell(int row, int column) {
    auto* model = v->ListView()->CurrentView()->model();
    return model->data(model->index(row, column), Qt::DisplayRole).toString().toStdString();
  }
};

void PumpFor(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(2ms);
  }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TEST(FileViewer, NewViewerValuesAndLayoutTable) {
  ShellFixture fx;
  {
    TspZUTFileViewer fresh(nullptr);
    EXPECT_EQ(fresh.TreeWidth(), 200);
    EXPECT_EQ(fresh.FilterIndex(), 1);
    EXPECT_EQ(fresh.ListViewStyle(), vsList);
    EXPECT_EQ(fresh.NonClientWidth(), 0);
    EXPECT_FALSE(fresh.DragFiles());
    EXPECT_TRUE(fresh.Enabled());
    EXPECT_EQ(
        fresh.ViewStyle(),
        (TspZUTFileViewerStyleSet{spfvsTreeVisible, spfvsListVisible, spfvsComboVisible, spfvsShowRemovable,
                                  spfvsShowCD, spfvsShowRAM, spfvsAllowMultiSelect, spfvsViewStylePopup}));
  }
  Host h;
  const struct {
    int write, panel, read;
  } widths[] = {{-50, 200, -50}, {-150, 400, -100}, {1000, 400, 400}, {150, 150, 150}};
  for (const auto& c : widths) {
    h.v->SetTreeWidth(c.write);
    EXPECT_EQ(h.v->TreePanel()->Width(), c.panel) << c.write;
    EXPECT_EQ(h.v->TreeWidth(), c.read) << c.write;
  }
  h.v->SetNonClientWidth(-5);
  EXPECT_EQ(h.v->NonClientWidth(), 0);
  EXPECT_FALSE(h.v->RightSplitter()->Visible());
  h.v->SetNonClientWidth(60);
  EXPECT_TRUE(h.v->RightSplitter()->Visible());
  EXPECT_EQ(h.v->RightPanel()->Width(), 60);
  h.v->SetNonClientWidth(0);

  auto style = h.v->ViewStyle();
  h.v->SetViewStyle(style + TspZUTFileViewerStyleSet{spfvsBtnsVisible, spfvsReadOnly});
  EXPECT_TRUE(h.v->BtnLevelUp()->Visible());
  EXPECT_FALSE(h.v->BtnNewFolder()->Visible());
  EXPECT_FALSE(h.v->BtnDeleteFolder()->Visible());
  EXPECT_EQ(h.v->BtnLevelUp()->Left() + h.v->BtnLevelUp()->Width(), h.v->BtnViewStyle()->Left());
  h.v->SetViewStyle(h.v->ViewStyle() - TspZUTFileViewerStyleSet{spfvsReadOnly});
  EXPECT_EQ(h.v->BtnLevelUp()->Left() + h.v->BtnLevelUp()->Width(), h.v->BtnNewFolder()->Left());
  h.v->SetViewStyle(h.v->ViewStyle() - TspZUTFileViewerStyleSet{spfvsComboVisible});
  EXPECT_TRUE(h.v->TopPanel()->Visible());
  EXPECT_FALSE(h.v->PathCombo()->Visible());
  h.v->SetViewStyle(h.v->ViewStyle() - TspZUTFileViewerStyleSet{spfvsBtnsVisible});
  EXPECT_FALSE(h.v->TopPanel()->Visible());
  h.v->SetViewStyle(TspZUTFileViewerStyleSet{spfvsTreeVisible});
  EXPECT_FALSE(h.v->ListPanel()->Visible());
  EXPECT_FALSE(h.v->TreeSplitter()->Visible());
  EXPECT_EQ(h.v->TreePanel()->Align(), alClient);
  EXPECT_EQ(h.v->BtnLevelUp()->Images(), nullptr);  // no image list at all

  int changes = 0;
  h.v->OnChange = [&](TObject*) { ++changes; };
  h.v->SetListViewStyle(vsList);
  EXPECT_EQ(changes, 0);
  h.v->SetListViewStyle(vsReport);
  EXPECT_EQ(changes, 1);
  // Views without the popup style cycles; in small-icon style it does nothing.
  h.v->BtnViewStyle()->Click();
  EXPECT_EQ(h.v->ListViewStyle(), vsIcon);
  h.v->BtnViewStyle()->Click();
  EXPECT_EQ(h.v->ListViewStyle(), vsList);
  h.v->SetListViewStyle(vsSmallIcon);
  h.v->BtnViewStyle()->Click();
  EXPECT_EQ(h.v->ListViewStyle(), vsSmallIcon);

  h.v->SetEnabled(false);
  EXPECT_FALSE(h.v->TreeView()->Enabled());
  EXPECT_FALSE(h.v->PathCombo()->Enabled());
  EXPECT_TRUE(h.v->Widget()->isEnabled());
  h.v->SetEnabled(false);
  EXPECT_FALSE(h.v->Enabled());
}

TEST(FileViewer, TreeShowsTheNamespaceAndFollowsPaths) {
  ShellFixture fx;
  fs::create_directories(fx.root + "/disk/a/b");
  fs::create_directories(fx.home + "/Desktop/Projects");
  Host h;
  EXPECT_EQ(h.TopNodes(), (std::vector<std::string>{"Home", "Computer", "Network", "Projects"}));
  TTreeNode* computer = h.Node("Computer");
  computer->Expand(false);
  std::vector<std::string> drives;
  for (int i = 0; i < computer->Count(); ++i) drives.push_back(computer->Item(i)->Text());
  EXPECT_EQ(drives, (std::vector<std::string>{"File System", "cd", "disk"}));  // by mount point
  // The desktop refuses to collapse; another node collapses, is selected and is read afresh.
  TTreeNode* root = h.v->TreeView()->Items()->GetFirstNode();
  root->Collapse(false);
  EXPECT_TRUE(root->Expanded());
  h.v->SetPath(fx.root + "/disk/a");
  ASSERT_TRUE(h.v->TreeView()->Selected());
  EXPECT_EQ(h.v->TreeView()->Selected()->Text(), "a");
  EXPECT_EQ(h.v->Path(), fx.root + "/disk/a");
  TTreeNode* disk = h.Node("disk");
  disk->Collapse(false);
  EXPECT_EQ(h.v->TreeView()->Selected(), disk);
  EXPECT_EQ(disk->Count(), 0);
  EXPECT_TRUE(disk->HasChildren());
  fs::create_directory(fx.root + "/disk/new");
  disk->Expand(false);
  EXPECT_TRUE(h.Node("new"));
  // An unparsable path keeps the selection; "" selects the desktop.
  h.v->SetPath(fx.root + "/missing");
  EXPECT_EQ(h.v->TreeView()->Selected(), disk);
  h.v->SetPath("");
  EXPECT_EQ(h.v->TreeView()->Selected(), root);
  // The desktop lists its top nodes as rows.
  EXPECT_EQ(h.Rows(), (std::vector<std::string>{"Home", "Computer", "Network", "Projects"}));

  // Without the CD flag the optical drive is not listed.
  Host filtered(400, false);
  filtered.v->SetViewStyle(filtered.v->ViewStyle() - TspZUTFileViewerStyleSet{spfvsShowCD});
  testing::ShowAndWait(&filtered.form);
  TTreeNode* c2 = filtered.Node("Computer");
  c2->Expand(false);
  EXPECT_EQ(c2->Count(), 2);
  EXPECT_FALSE(filtered.Node("cd"));
}

TEST(FileViewer, ListRowsDetailsFiltersAndSelection) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/list";
  fs::create_directories(dir + "/sub.folder");
  fx.Touch(dir + "/big.txt", std::string(2500, 'x'));
  fx.Touch(dir + "/empty.doc", "");
  fx.Touch(dir + "/.hidden.TXT", "x");
  chmod((dir + "/.hidden.TXT").c_str(), 0444);
  Host h;
  h.v->SetListViewStyle(vsReport);
  h.v->SetPath(dir);
  EXPECT_EQ(h.Rows(), (std::vector<std::string>{"sub.folder", ".hidden.TXT", "big.txt", "empty.doc"}));
  EXPECT_EQ(h.Cell(h.Row("big.txt"), 1), "2KB");
  EXPECT_EQ(h.Cell(h.Row("empty.doc"), 1), "1KB");
  EXPECT_EQ(h.Cell(h.Row("sub.folder"), 1), "");
  EXPECT_EQ(h.Cell(h.Row(".hidden.TXT"), 4), "RH");
  auto* model = h.v->ListView()->CurrentView()->model();
  EXPECT_TRUE(model->data(model->index(h.Row(".hidden.TXT"), 0), Qt::ForegroundRole).isValid());  // grey
  EXPECT_FALSE(model->data(model->index(h.Row("big.txt"), 0), Qt::ForegroundRole).isValid());

  // Filters: folders always, files by extension (any case); OnAddition is not asked for filtered files.
  std::vector<std::string> asked;
  h.v->OnAddition = [&](TObject*, const std::string& name, bool& allow) {
    asked.push_back(name.substr(name.rfind('/') + 1));
    allow = name.find("empty") == std::string::npos;
  };
  h.v->SetFilters("Text|*.txt|All files|*.*");
  EXPECT_EQ(h.Rows(), (std::vector<std::string>{"sub.folder", ".hidden.TXT", "big.txt"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{".hidden.TXT", "big.txt"}));
  h.v->SetFilterIndex(2);
  EXPECT_EQ(h.Rows(),
            (std::vector<std::string>{"sub.folder", ".hidden.TXT", "big.txt"}));  // empty.doc refused
  h.v->SetFilterIndex(5);
  EXPECT_EQ(h.v->FilterIndex(), 1);
  h.v->OnAddition = nullptr;
  h.v->SetFilters("");

  // The same folder again keeps its selection; Up selects the folder just left.
  h.v->ListView()->SetItemIndex(h.Row("big.txt"));
  h.v->Refresh();
  EXPECT_EQ(h.v->ListView()->ItemIndex(), h.Row("big.txt"));
  h.v->LevelUp();
  EXPECT_EQ(h.v->Path(), fx.root + "/disk");
  ASSERT_GE(h.v->ListView()->ItemIndex(), 0);
  EXPECT_EQ(h.v->GetShellItem(h.v->ListView()->ItemIndex())->DisplayName, "list");
  // FileName navigates but reads the old value until FillFileList.
  h.v->SetFileName(dir + "/empty.doc");
  EXPECT_EQ(h.v->FileName(), "");
  EXPECT_EQ(h.v->GetShellItem(h.v->ListView()->ItemIndex())->DisplayName, "empty.doc");
  h.v->FillFileList();
  EXPECT_EQ(h.v->FileName(), dir + "/empty.doc");
}

// DragFiles lets the list's entries be dragged out as the files they are; without it they stay put.
TEST(FileViewer, DragFilesDragsTheEntriesOutAsFiles) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/drag";
  fs::create_directories(dir + "/VIDEO_TS");
  fx.Touch(dir + "/a b.iso", "x");
  Host h;
  h.v->SetListViewStyle(vsReport);
  h.v->SetPath(dir);
  auto* model = h.v->ListView()->CurrentView()->model();
  const QModelIndexList rows = {model->index(h.Row("VIDEO_TS"), 0), model->index(h.Row("a b.iso"), 0),
                                model->index(h.Row("a b.iso"), 1)};
  EXPECT_FALSE(model->flags(rows[0]) & Qt::ItemIsDragEnabled);
  EXPECT_FALSE(h.v->ListView()->CurrentView()->dragEnabled());
  h.v->SetDragFiles(true);
  EXPECT_TRUE(h.v->DragFiles());
  EXPECT_TRUE(model->flags(rows[0]) & Qt::ItemIsDragEnabled);
  EXPECT_TRUE(h.v->ListView()->CurrentView()->dragEnabled());
  std::unique_ptr<QMimeData> data(model->mimeData(rows));
  ASSERT_TRUE(data);
  QStringList paths;
  for (const QUrl& u : data->urls()) paths << u.toLocalFile();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (QStringList{QString::fromStdString(dir + "/VIDEO_TS"),
                                QString::fromStdString(dir + "/a b.iso")}));
  h.v->SetDragFiles(false);
  EXPECT_FALSE(model->flags(rows[0]) & Qt::ItemIsDragEnabled);
  EXPECT_FALSE(h.v->ListView()->CurrentView()->dragEnabled());
}

TEST(FileViewer, FolderOperationsNeverLoseData) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/ops";
  const std::string outside = fx.root + "/outside";
  fs::create_directories(dir + "/New Folder");
  fs::create_directories(dir + "/New Folder1");
  fs::create_directories(outside + "/keep");
  fx.Touch(outside + "/keep/data", "outside");
  fs::create_directories(dir + "/holder");
  fs::create_directory_symlink(outside, dir + "/holder/link");
  fx.Touch(dir + "/a.txt", "A");
  fx.Touch(dir + "/b.txt", "B");
  Host h;
  h.v->SetViewStyle(h.v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsBtnsVisible});
  h.v->SetPath(dir);
  // New folder: the next free name, its label open for typing.
  h.v->BtnNewFolder()->Click();
  EXPECT_TRUE(fs::is_directory(dir + "/New Folder2"));
  EXPECT_TRUE(h.v->ListView()->IsEditing());
  QWidget* editor = QApplication::focusWidget();
  ASSERT_TRUE(editor);
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, "Made");
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_TRUE(fs::is_directory(dir + "/Made"));
  EXPECT_FALSE(fs::exists(dir + "/New Folder2"));

  // Renames that are refused leave everything as it was.
  for (const char* bad : {"b.txt", "../x", "..", "a/b"}) {
    h.errors.clear();
    const int row = h.Row("a.txt");
    std::string s = bad;
    h.v->ListView()->OnEdited(h.v->ListView(), row, s);
    EXPECT_EQ(s, "a.txt") << bad;
    EXPECT_EQ(h.errors.size(), 1u) << bad;
  }
  EXPECT_EQ(fx.root.empty(), false);
  std::ifstream b(dir + "/b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "B");
  EXPECT_TRUE(fs::exists(dir + "/a.txt"));
  EXPECT_FALSE(fs::exists(fx.root + "/disk/x"));

  // Deleting needs the host's yes; a link's target survives the delete of the link's parent.
  h.v->ListView()->SetItemIndex(h.Row("holder"));
  h.v->ListView()->SetFocus();
  testing::SendKey(&h.form, Qt::Key_Delete);
  EXPECT_TRUE(fs::exists(dir + "/holder"));  // no handler: nothing is deleted
  std::vector<std::string> asked;
  h.v->OnDeletion = [&](TObject*, const std::string& path, bool& allow) {
    asked.push_back(path);
    allow = true;
  };
  h.v->ListView()->SetItemIndex(h.Row("holder"));
  h.v->ListView()->SetFocus();
  testing::SendKey(&h.form, Qt::Key_Delete);
  EXPECT_EQ(asked, std::vector<std::string>{dir + "/holder"});
  EXPECT_FALSE(fs::exists(dir + "/holder"));
  EXPECT_TRUE(fs::exists(outside + "/keep/data"));
  EXPECT_EQ(h.Row("holder"), -1);

  // The desktop node: nothing is deleted and the host is not asked.
  asked.clear();
  h.v->SetPath("");
  h.v->ListView()->SetItemIndex(0);
  h.v->ListView()->SetFocus();
  testing::SendKey(&h.form, Qt::Key_Delete);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(fs::exists(fx.home));
}

TEST(FileViewer, MediaArrivingOrLeavingADriveRefreshesItsBranch) {
  ShellFixture fx;
  fs::create_directories(fx.root + "/cd/VIDEO_TS");
  const std::string r = fx.root;
  bool disc = true;
  koa::shell::SetDriveSource([&disc, r] {
    std::vector<koa::shell::ShellDrive> d{{"/", koa::shell::DRIVE_FIXED, false}};
    if (disc) d.push_back({r + "/cd", koa::shell::DRIVE_CDROM, true});
    return d;
  });
  Host h;
  h.Node("Computer")->Expand(false);
  TTreeNode* cd = h.Node("cd");
  ASSERT_TRUE(cd);
  cd->Expand(false);
  EXPECT_EQ(cd->Count(), 1);
  disc = false;  // the disc leaves: the branch empties, the node stays
  h.v->CheckMounts();
  EXPECT_EQ(h.Node("cd"), cd);
  EXPECT_EQ(cd->Count(), 0);
  disc = true;  // it comes back: the node is read afresh when opened
  h.v->CheckMounts();
  EXPECT_TRUE(cd->HasChildren());
  cd->Expand(false);
  EXPECT_EQ(cd->Count(), 1);
  h.v->WMDeviceChange(0x8000, fx.root + "/unknown");  // a drive the tree does not show: nothing
  EXPECT_EQ(cd->Count(), 1);
}

TEST(FileViewer, ItemMenuOpensCopiesAndTrashesWithPermission) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/menu";
  fs::create_directories(dir);
  fx.Touch(dir + "/doc.txt", "D");
  Host h;
  h.v->SetViewStyle(h.v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsShowSystemContext});
  h.v->SetListViewStyle(vsReport);
  h.v->SetPath(dir);
  std::vector<std::vector<std::string>> started;
  koa::sys::SetShellLauncher([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return true;
  });
  std::vector<std::string> captions;
  std::string choose;
  TPopupMenu::PopupHook = [&](TPopupMenu* menu, int, int) -> TMenuItem* {
    captions.clear();
    TMenuItem* pick = nullptr;
    for (int i = 0; i < menu->Items()->Count(); ++i) {
      captions.push_back(menu->Items()->Items(i)->Caption());
      if (captions.back() == choose) pick = menu->Items()->Items(i);
    }
    return pick;
  };
  const TRect r = h.v->ListView()->DisplayRect(h.Row("doc.txt"));
  const QPoint on_row(r.Left + 10, r.Top + r.Height() / 2);
  choose = "Open";
  testing::Click(h.v->ListView(), on_row, Qt::RightButton);
  EXPECT_EQ(captions, (std::vector<std::string>{"Open", "Copy location", "Move to Trash"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), dir + "/doc.txt");
  // Empty space: the shown folder's menu, without Move to Trash.
  choose = "";
  testing::Click(h.v->ListView(), QPoint(40, 200), Qt::RightButton);
  EXPECT_EQ(captions, (std::vector<std::string>{"Open", "Copy location"}));
  // Move to Trash needs the host's yes.
  choose = "Move to Trash";
  testing::Click(h.v->ListView(), on_row, Qt::RightButton);
  EXPECT_TRUE(fs::exists(dir + "/doc.txt"));
  h.v->OnDeletion = [](TObject*, const std::string&, bool& allow) { allow = true; };
  testing::Click(h.v->ListView(), on_row, Qt::RightButton);
  EXPECT_FALSE(fs::exists(dir + "/doc.txt"));
  EXPECT_TRUE(fs::exists(fx.home + "/.local/share/Trash/files/doc.txt"));
  EXPECT_EQ(h.Row("doc.txt"), -1);
  // With the host's own menu, only that menu appears.
  TPopupMenu host_menu(nullptr);
  auto* item = new TMenuItem(&host_menu);
  item->SetCaption("Host item");
  host_menu.Items()->Add(item);
  h.v->SetListPopupMenu(&host_menu);
  choose = "";
  testing::Click(h.v->ListView(), QPoint(40, 200), Qt::RightButton);
  EXPECT_EQ(captions, std::vector<std::string>{"Host item"});
  h.v->SetListPopupMenu(nullptr);
  TPopupMenu::PopupHook = nullptr;
  koa::sys::SetShellLauncher(nullptr);
}

TEST(FileViewer, ChangesFromOutsideAppearAndClosingNeverHangs) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/watched";
  fs::create_directories(dir);
  {
    Host h;
    h.v->SetPath(dir);
    EXPECT_TRUE(h.Rows().empty());
    // Made and removed in place (no child process: forking a sanitized test on a loaded machine
    // takes longer than the watcher needs to notice).
    std::ofstream(dir + "/from-outside") << "x";
    EXPECT_TRUE(PumpUntil([&] { return h.Row("from-outside") >= 0; }, 10s));
    fs::remove(dir + "/from-outside");
    EXPECT_TRUE(PumpUntil([&] { return h.Row("from-outside") < 0; }, 10s));
  }
  // A folder made deep in a watched branch appears in the tree.
  {
    fs::create_directories(fx.root + "/disk/deep/er");
    Host h;
    h.v->SetPath(fx.root + "/disk/deep/er");
    TTreeNode* deep = h.Node("deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->Count(), 1);
    PumpFor(100ms);
    ASSERT_TRUE(fs::create_directory(fx.root + "/disk/deep/new"));
    EXPECT_TRUE(PumpUntil([&] { return deep->Count() == 2; }, 10s));
    EXPECT_TRUE(h.Node("new"));
  }
  // Open and close the host while files change under its watchers.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const std::string f = dir + "/f" + std::to_string(i % 4);
      std::ofstream(f) << i;
      fs::remove(f);
    }
  });
  // A hang shows as one cycle that never ends; the whole run's time is the machine's load.
  std::chrono::steady_clock::duration longest{};
  for (int cycle = 0; cycle < 200; ++cycle) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      Host h(400, false);
      h.form.Show();
      h.v->SetPath(dir);
      Application->ProcessMessages();
      if (cycle % 3 == 0) PumpFor(1ms);
    }
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  }
  stop = true;
  churn.join();
  EXPECT_LT(longest, 10s) << "a viewer took that long to open and close while files changed";
}

// An outside change that arrives while a name is being typed is listed once the edit ends, and the
// folder is watched again: a later change appears too.
TEST(FileViewer, ChangeDuringAnEditIsListedWhenTheEditEnds) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/edited";
  fs::create_directories(dir);
  std::ofstream(dir + "/a.txt") << "a";
  Host h;
  h.v->SetPath(dir);
  ASSERT_EQ(h.Rows(), std::vector<std::string>{"a.txt"});
  h.v->ListView()->EditCaption(0);
  ASSERT_TRUE(h.v->ListView()->IsEditing());
  std::ofstream(dir + "/during-edit") << "x";
  // The change is handled (its watcher ended) while the list stays as it is under the editor.
  ASSERT_TRUE(PumpUntil([&] { return !h.v->ListWatcher() || h.v->ListWatcher()->Terminated(); }, 10s));
  PumpFor(1200ms);
  EXPECT_LT(h.Row("during-edit"), 0);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(PumpUntil([&] { return h.Row("during-edit") >= 0; }, 10s));
  ASSERT_TRUE(h.v->ListWatcher() && !h.v->ListWatcher()->Terminated());
  std::ofstream(dir + "/after-edit") << "x";
  EXPECT_TRUE(PumpUntil([&] { return h.Row("after-edit") >= 0; }, 10s));
}

// The path combo ends left of the buttons also when their style was set before the window was
// made, and the viewer's cursor reaches its parts.
TEST(FileViewer, ComboClearOfTheButtonsAndCursorOnEveryPart) {
  TForm form{nullptr};
  form.SetBounds(0, 0, 400, 300);
  auto* v = new TspZUTFileViewer(&form);
  v->SetViewStyle(v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsBtnsVisible});
  v->SetBounds(0, 0, 400, 300);
  v->SetCursor(crHandPoint);
  v->SetParent(&form);
  testing::ShowAndWait(&form);
  EXPECT_LE(v->PathCombo()->Left() + v->PathCombo()->Width(), v->BtnLevelUp()->Left());
  EXPECT_EQ(v->PathCombo()->Cursor(), crHandPoint);
  EXPECT_EQ(v->BtnLevelUp()->Cursor(), crHandPoint);
  v->SetCursor(crHourGlass);
  for (TControl* c : std::initializer_list<TControl*>{v->PathCombo(), v->BtnLevelUp(), v->BtnViewStyle(),
                                                      v->TreeView(), v->ListView(), v->TopPanel()})
    EXPECT_EQ(c->Cursor(), crHourGlass) << c->Name();
  v->SetCursor(crDefault);
  EXPECT_EQ(v->ListView()->Cursor(), crDefault);
  EXPECT_EQ(v->TreeSplitter()->Cursor(), crSizeWE);
}

// A folder in the tree is renamed as a user does it: F2, or a slow second click on the selected
// folder, then the name and Enter. A double click folds or unfolds the folder and tells the host;
// in the read-only style nothing opens.
TEST(FileViewer, TreeFolderRenamedWithF2OrASecondClick) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/named";
  fs::create_directories(dir + "/first/inside");
  struct Case {
    const char* how;
    bool read_only;
    const char* typed;  // the folder's new name, or null when no label opens
  };
  std::string name = "first";
  for (const Case& c : {Case{"F2", false, "by key"}, Case{"second click", false, "by click"},
                        Case{"double click", false, nullptr}, Case{"F2", true, nullptr}}) {
    SCOPED_TRACE(std::string(c.how) + (c.read_only ? " (read-only)" : ""));
    Host h;
    if (c.read_only) h.v->SetViewStyle(h.v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsReadOnly});
    int double_clicks = 0;
    h.v->OnTreeViewDblClick = [&](TObject*) { ++double_clicks; };
    h.v->SetPath(dir + "/" + name);
    TTreeNode* node = h.v->TreeView()->Selected();
    ASSERT_TRUE(node && node->Text() == name);
    auto* tree = h.v->TreeView();
    const TRect r = node->DisplayRect(true);
    const QPoint at(r.Left + 30, (r.Top + r.Bottom) / 2);
    const std::string how = c.how;
    if (how == "F2") {
      tree->SetFocus();
      testing::SendKey(&h.form, Qt::Key_F2);
    } else if (how == "second click") {
      testing::Click(tree, at);
      // Slower than a double click: this is a second click, not half of a double one.
      std::this_thread::sleep_for(std::chrono::milliseconds(QApplication::doubleClickInterval() + 50));
      testing::Click(tree, at);
    } else {
      const bool was_open = node->Expanded();
      // As the window system delivers one: press, release, a second press as a double click, release.
      QWidget* area = static_cast<QAbstractScrollArea*>(tree->Widget())->viewport();
      const QPoint p = area->mapFrom(tree->Widget(), at);
      QTest::mousePress(area, Qt::LeftButton, Qt::NoModifier, p);
      QTest::mouseRelease(area, Qt::LeftButton, Qt::NoModifier, p);
      QTest::mouseDClick(area, Qt::LeftButton, Qt::NoModifier, p);
      QTest::mouseRelease(area, Qt::LeftButton, Qt::NoModifier, p);
      EXPECT_EQ(double_clicks, 1);
      EXPECT_NE(node->Expanded(), was_open);
    }
    const bool opened = PumpUntil([&] { return tree->IsEditing(); },
                                  std::chrono::milliseconds(QApplication::doubleClickInterval() + 1500));
    ASSERT_EQ(opened, c.typed != nullptr);
    if (!opened) continue;
    QWidget* editor = QApplication::focusWidget();
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, c.typed);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(PumpUntil([&] { return !tree->IsEditing(); }, 5s));
    EXPECT_TRUE(fs::is_directory(dir + "/" + c.typed + "/inside"));
    EXPECT_FALSE(fs::exists(dir + "/" + name));
    EXPECT_EQ(node->Text(), c.typed);
    EXPECT_EQ(h.v->Path(), dir + "/" + c.typed);
    name = c.typed;
  }
}

// A folder made beside the one whose name is being typed waits: the label stays open, the typed
// name is applied on Enter, and the new folder appears in the tree afterwards.
TEST(FileViewer, TreeEditHeldThroughAChangeBeside) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/beside";
  fs::create_directories(dir + "/editing");
  fs::create_directories(dir + "/other");
  Host h;
  h.v->SetPath(dir + "/editing");
  TTreeNode* node = h.v->TreeView()->Selected();
  ASSERT_TRUE(node && node->Text() == "editing");
  h.v->TreeView()->SetFocus();
  testing::SendKey(&h.form, Qt::Key_F2);
  ASSERT_TRUE(PumpUntil([&] { return h.v->TreeView()->IsEditing(); }, 5s));
  QWidget* editor = QApplication::focusWidget();
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, "half");
  ASSERT_TRUE(fs::create_directory(dir + "/made-beside"));
  // Wait until the change has come (held) or has been shown (the label then gone).
  ASSERT_TRUE(PumpUntil([&] { return h.v->HoldsTreeChanges() || h.Node("made-beside"); }, 10s));
  EXPECT_TRUE(h.v->TreeView()->IsEditing());
  EXPECT_FALSE(h.Node("made-beside"));
  ASSERT_EQ(QApplication::focusWidget(), editor);
  QTest::keyClicks(editor, " typed");
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_TRUE(PumpUntil([&] { return fs::is_directory(dir + "/half typed"); }, 5s));
  EXPECT_FALSE(fs::exists(dir + "/editing"));
  EXPECT_TRUE(PumpUntil([&] { return h.Node("made-beside") != nullptr; }, 10s));
  EXPECT_EQ(node->Text(), "half typed");
  EXPECT_EQ(node->Parent()->Count(), 3);
  EXPECT_FALSE(h.v->HoldsTreeChanges());
  // The branch is watched as before: a later change shows at once.
  ASSERT_TRUE(fs::create_directory(dir + "/made-after"));
  EXPECT_TRUE(PumpUntil([&] { return h.Node("made-after") != nullptr; }, 10s));
}

// At depth 11 the tree scrolls sideways: the selected folder's name is in sight and not cut.
TEST(FileViewer, TreeScrollsSidewaysToADeepFolder) {
  ShellFixture fx;
  std::string deep = fx.root + "/disk";
  for (int level = 3; level <= 10; ++level) deep += "/folder at level " + std::to_string(level);
  deep += "/this is a long folder name at level 11 that goes on and on";
  fs::create_directories(deep);
  Host h;
  h.v->SetPath(deep);
  TTreeNode* node = h.v->TreeView()->Selected();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Level(), 11);
  auto* view = static_cast<QAbstractScrollArea*>(h.v->TreeView()->Widget());
  TScrollBar* bar = h.v->TreeHorzScrollBar();
  ASSERT_TRUE(PumpUntil([&] { return bar->Visible(); }, 5s));
  auto in_sight = [&](TTreeNode* n) {
    const TRect r = n->DisplayRect(true);
    const int text = view->fontMetrics().horizontalAdvance(QString::fromStdString(n->Text()));
    return r.Left >= 0 && r.Left + text <= view->viewport()->x() + view->viewport()->width();
  };
  // The long name at the bottom is wider than the tree: its start is in sight, and with the scroll
  // bar moved all the way its end is.
  const TRect r = node->DisplayRect(true);
  const int right = view->viewport()->x() + view->viewport()->width();
  EXPECT_TRUE(r.Left >= 0 && r.Left < right) << r.Left;
  bar->SetPosition(bar->Max());
  const TRect end = node->DisplayRect(true);
  EXPECT_LE(end.Left + view->fontMetrics().horizontalAdvance(QString::fromStdString(node->Text())), right)
      << end.Left << " at " << bar->Position() << " of " << bar->Max();
  // The user walks up with the arrow keys: each folder on the way is in sight.
  h.v->TreeView()->SetFocus();
  for (int level = 10; level >= 3; --level) {
    testing::SendKey(&h.form, Qt::Key_Up);
    ASSERT_EQ(h.v->TreeView()->Selected()->Level(), level);
    EXPECT_TRUE(in_sight(h.v->TreeView()->Selected())) << level;
  }
}

// The tree and the list scroll through the skinned bars of their panels, drawn from the skin: the
// vertical ones from its "vscrollbar" record. Each shows while there is something to scroll, moves
// its view and follows it, and the viewer's Enabled and SkinData reach it.
TEST(FileViewer, TreeAndListScrollThroughSkinnedBars) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/many";
  for (int i = 0; i < 40; ++i) fs::create_directories(dir + "/m" + std::to_string(10 + i));
  Host h;
  struct Pair {
    const char* what;
    TspSkinPanel* panel;
    TspSkinScrollBar *horizontal, *vertical;
    TScrollBar *view_horizontal, *view_vertical;
    QAbstractScrollArea* view;
  };
  h.v->SetListViewStyle(vsReport);
  const Pair pairs[] = {
      {"tree", h.v->TreePanel(), h.v->TreeHorzScrollBar(), h.v->TreeVertScrollBar(),
       h.v->TreeView()->HorzScrollBar(), h.v->TreeView()->VertScrollBar(),
       static_cast<QAbstractScrollArea*>(h.v->TreeView()->Widget())},
      {"list", h.v->ListPanel(), h.v->ListHorzScrollBar(), h.v->ListVertScrollBar(),
       h.v->ListView()->HorzScrollBar(), h.v->ListView()->VertScrollBar(), h.v->ListView()->CurrentView()},
  };
  h.v->SetPath(dir + "/m40");
  h.v->TreeView()->Selected()->Parent()->SetSelected(true);  // the list shows the forty folders
  ASSERT_EQ(h.v->ShellItemCount(), 40);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.horizontal && p.vertical);
    EXPECT_EQ(p.horizontal->Parent(), p.panel);
    EXPECT_EQ(p.vertical->Parent(), p.panel);
    EXPECT_EQ(p.horizontal->Align(), alBottom);
    EXPECT_EQ(p.vertical->Align(), alRight);
    EXPECT_EQ(p.horizontal->Kind(), sbHorizontal);
    EXPECT_EQ(p.vertical->Kind(), sbVertical);
    EXPECT_EQ(p.vertical->Skin.SkinDataName(), "vscrollbar");
    EXPECT_EQ(p.vertical->Width(), p.horizontal->Height());
    EXPECT_EQ(p.view_horizontal, p.horizontal);
    EXPECT_EQ(p.view_vertical, p.vertical);
    // Forty rows do not fit: the skinned bar shows, the view's own stays hidden.
    ASSERT_TRUE(PumpUntil([&] { return p.vertical->Visible(); }, 5s));
    EXPECT_FALSE(p.view->verticalScrollBar()->isVisible());
    EXPECT_GT(p.vertical->Max(), p.vertical->PageSize());
    // The bar moves the view, and the view (a wheel, a key) moves the bar.
    p.vertical->SetPosition(p.vertical->Max());
    EXPECT_EQ(p.view->verticalScrollBar()->value(), p.view->verticalScrollBar()->maximum());
    p.view->verticalScrollBar()->setValue(0);
    EXPECT_EQ(p.vertical->Position(), 0);
  }
  // The list's own layouts: the list flows sideways, with the horizontal bar.
  h.v->SetListViewStyle(vsList);
  EXPECT_TRUE(PumpUntil([&] { return h.v->ListHorzScrollBar()->Visible(); }, 5s));
  EXPECT_FALSE(h.v->ListView()->CurrentView()->horizontalScrollBar()->isVisible());
  EXPECT_TRUE(PumpUntil([&] { return !h.v->ListVertScrollBar()->Visible(); }, 5s));
  h.v->ListHorzScrollBar()->SetPosition(h.v->ListHorzScrollBar()->Max());
  EXPECT_GT(h.v->ListView()->CurrentView()->horizontalScrollBar()->value(), 0);

  TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromCompressedFile(DefaultStoredSkinPath());
  TspSkinData skin(nullptr);
  skin.SetCompressedStoredSkin(&stored);
  h.v->SetSkinData(&skin);
  h.v->SetEnabled(false);
  for (TspSkinScrollBar* bar : {h.v->TreeHorzScrollBar(), h.v->TreeVertScrollBar(), h.v->ListHorzScrollBar(),
                                h.v->ListVertScrollBar()}) {
    EXPECT_EQ(bar->Skin.SkinData(), &skin);
    EXPECT_TRUE(bar->Skin.Record()) << "no skin record " << bar->Skin.SkinDataName();
    EXPECT_FALSE(bar->Enabled());
  }
  h.v->SetEnabled(true);
  EXPECT_TRUE(h.v->TreeVertScrollBar()->Enabled());
  h.v->SetSkinData(nullptr);
}

// A refresh after changes from outside keeps the selected row where it is on the screen: folders
// made above it move the view with them, in the tree and in the list.
TEST(FileViewer, RefreshKeepsTheSelectedRowInPlace) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/busy";
  for (int i = 0; i < 40; ++i) fs::create_directories(dir + "/m" + std::to_string(10 + i));
  Host h;
  h.v->SetListViewStyle(vsReport);
  h.v->SetPath(dir + "/m40");
  TTreeNode* node = h.v->TreeView()->Selected();
  ASSERT_TRUE(node && node->Text() == "m40");
  // Once the skinned bars have come, the selected row is still in sight above them.
  auto* view = static_cast<QAbstractItemView*>(h.v->TreeView()->Widget());
  ASSERT_TRUE(PumpUntil([&] { return h.v->TreeVertScrollBar()->Visible(); }, 5s));
  PumpFor(50ms);
  const TRect shown = node->DisplayRect(false);
  EXPECT_LE(shown.Bottom - 1, view->viewport()->y() + view->viewport()->height()) << shown.Bottom;
  const int tree_top = node->DisplayRect(false).Top;
  ASSERT_GT(tree_top, 0);
  for (int i = 0; i < 10; ++i) fs::create_directories(dir + "/a" + std::to_string(10 + i));
  ASSERT_TRUE(PumpUntil([&] { return node->Parent()->Count() == 50; }, 10s));
  EXPECT_EQ(node->DisplayRect(false).Top, tree_top);
  EXPECT_TRUE(node->Selected());

  h.v->SetPath(dir);
  const int moved = h.Row("m40");
  h.v->ListView()->SetItemIndex(moved);
  h.v->ListView()->MakeVisible(moved);
  // The user scrolls on a little: the selected row stands in the middle of the list.
  TScrollBar* list_bar = h.v->ListVertScrollBar();
  ASSERT_TRUE(PumpUntil([&] { return list_bar->Visible(); }, 5s));
  list_bar->SetPosition(list_bar->Position() + list_bar->PageSize() / 3);
  const int list_before = h.v->ListView()->DisplayRect(moved).Top;
  for (int i = 0; i < 10; ++i) fs::create_directories(dir + "/b" + std::to_string(10 + i));
  ASSERT_TRUE(PumpUntil([&] { return h.v->ShellItemCount() == 60; }, 10s));
  const int now = h.Row("m40");
  EXPECT_EQ(now, moved + 10);
  EXPECT_TRUE(h.v->ListView()->IsSelected(now));
  EXPECT_EQ(h.v->ListView()->DisplayRect(now).Top, list_before);
}

// Computer lists every drive: an optical drive without a disc is a node that opens empty; when a
// disc is mounted the same node is the disc's and fills, and it empties again when the disc goes.
TEST(FileViewer, OpticalDriveWithoutADiscOpensEmptyAndFillsWhenMounted) {
  ShellFixture fx;
  koa::sys::ScopedDriveSources sources({"/proc/self/mountinfo", fx.root + "/sys", fx.root + "/dev"});
  const std::string sr0 = fx.root + "/dev/sr0", disc = fx.root + "/FILM";
  fs::create_directories(disc + "/VIDEO_TS");
  auto mounted = std::make_shared<bool>(false);
  koa::shell::SetDriveSource([=, disk = fx.root + "/disk"] {
    using koa::shell::ShellDrive;
    return std::vector<ShellDrive>{{"/", koa::shell::DRIVE_FIXED, false, ""},
                                   {disk, koa::shell::DRIVE_FIXED, false, ""},
                                   {*mounted ? disc : sr0, koa::shell::DRIVE_CDROM, true, sr0}};
  });
  Host h;
  h.v->SetPath(sr0);
  TTreeNode* drive = h.v->TreeView()->Selected();
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->Text(), "CD/DVD Drive (sr0)");
  EXPECT_EQ(h.v->Path(), sr0);
  EXPECT_TRUE(h.Rows().empty());
  drive->Expand(false);
  EXPECT_EQ(drive->Count(), 0);

  *mounted = true;
  h.v->CheckMounts();
  EXPECT_EQ(drive->Text(), "FILM");
  EXPECT_TRUE(drive->Selected());
  EXPECT_EQ(h.v->Path(), disc);
  EXPECT_EQ(h.Rows(), std::vector<std::string>{"VIDEO_TS"});
  drive->Expand(false);
  EXPECT_EQ(drive->Count(), 1);

  *mounted = false;
  h.v->CheckMounts();
  EXPECT_EQ(drive->Text(), "CD/DVD Drive (sr0)");
  EXPECT_EQ(drive->Count(), 0);
  EXPECT_EQ(h.v->Path(), sr0);
  EXPECT_TRUE(h.Rows().empty());
}

// Renaming the shown folder or one above it: the path, the path box and the list follow the names
// on disk, and the list is watched under the new name.
TEST(FileViewer, RenamedFoldersShownUnderTheirNewNames) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk/named";
  fs::create_directories(dir + "/beta/gamma");
  Host h;
  auto* tree = h.v->TreeView();
  auto rename = [&](const char* name) {
    tree->SetFocus();
    testing::SendKey(&h.form, Qt::Key_F2);
    ASSERT_TRUE(PumpUntil([&] { return tree->IsEditing(); }, 5s));
    QWidget* editor = QApplication::focusWidget();
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, name);
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(PumpUntil([&] { return !tree->IsEditing(); }, 5s));
    PumpFor(20ms);  // the end of the edit is handled after it
  };
  auto combo = [&] {
    auto* c = h.v->PathCombo();
    return c->ItemIndex() >= 0 ? c->Items()->Strings(c->ItemIndex()) : std::string();
  };
  h.v->SetPath(dir + "/beta/gamma");
  h.Node("beta")->SetSelected(true);
  rename("beta2");
  EXPECT_EQ(h.v->Path(), dir + "/beta2");
  EXPECT_EQ(combo(), "beta2");
  h.Node("gamma")->SetSelected(true);
  EXPECT_EQ(h.v->Path(), dir + "/beta2/gamma");
  EXPECT_EQ(combo(), "gamma");
  rename("gamma2");
  EXPECT_EQ(h.v->Path(), dir + "/beta2/gamma2");
  EXPECT_EQ(combo(), "gamma2");
  ASSERT_TRUE(fs::is_directory(dir + "/beta2/gamma2"));
  std::ofstream(dir + "/beta2/gamma2/made-after") << "x";
  EXPECT_TRUE(PumpUntil([&] { return h.Row("made-after") >= 0; }, 10s));
}

}  // namespace
}  // namespace koa::components
