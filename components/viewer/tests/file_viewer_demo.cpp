// A host form with the file viewer in the program's skin, for checks on a real X display:
// file_viewer_demo [--details] [--disabled] [--drives <folder>] <folder>. --details shows the list's
// detail layout, --disabled shows the viewer disabled, --drives takes the optical drives from a
// stand-in of the system's block devices (<folder>/sys/class/block, device nodes <folder>/dev). Prints every
// refusal and deletion to stdout, and a line whenever what the viewer shows changes: the selected folder,
// where its label is in the window (its start and middle, and the end of its picture and text), the tree's
// extent, whether a label is open for typing, whether outside changes wait for it, the tree's horizontal
// scroll bar (and how far it can scroll and is scrolled), the path box's text, and the list's rows: how many,
// the selected one's name and where it is (its start, middle and height), and whether the window is active
// (has the keyboard). With --state <file> the last such
// line is also kept in that file (replaced whole, so that a reader never sees half a line), followed by
// "tick=N", the number of times the demo has looked: a check can tell that the viewer has stayed as it is
// for a number of the demo's own looks, however slowly a loaded machine runs it.
#include <QAbstractItemView>
#include <QApplication>
#include <QScrollBar>
#include <cstdio>
#include <memory>
#include <string>

#include "components/viewer/file_viewer.h"
#include "platform/skin/skin.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"
#include "platform/win32/system/drives.h"

using namespace koa::vcl;
using namespace koa::components;

namespace {
// The state line and the tick count, written beside the file and renamed over it.
void KeepState(const std::string& file, const char* line, unsigned long ticks) {
  const std::string part = file + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return;
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(f, "%s tick=%lu\n", text.c_str(), ticks);
  if (std::fclose(f) == 0) std::rename(part.c_str(), file.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  TApplication app("file_viewer_demo");
  bool details = false, disabled = false;
  std::string folder, drives, state_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--details")
      details = true;
    else if (a == "--disabled")
      disabled = true;
    else if (a == "--drives" && i + 1 < argc)
      drives = argv[++i];
    else if (a == "--state" && i + 1 < argc)
      state_file = argv[++i];
    else
      folder = a;
  }
  std::unique_ptr<koa::sys::ScopedDriveSources> stand_in;
  if (!drives.empty())
    stand_in = std::make_unique<koa::sys::ScopedDriveSources>(
        koa::sys::DriveSources{"/proc/self/mountinfo", drives + "/sys", drives + "/dev"});
  koa::skin::TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
  koa::skin::TspSkinData skin(nullptr);
  skin.SetCompressedStoredSkin(&stored);
  auto* form = new TForm(nullptr);
  form->SetCaption("File viewer");
  form->SetBounds(0, 0, 800, 500);
  auto* v = new TspZUTFileViewer(form);
  v->SetViewStyle(v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsBtnsVisible, spfvsShowStdBtnImages} -
                  TspZUTFileViewerStyleSet{spfvsViewStylePopup});
  v->ShowError = [](const std::string& text) {
    std::printf("refused: %s\n", text.c_str());
    std::fflush(stdout);
  };
  v->OnDeletion = [](TObject*, const std::string& path, bool& allow) {
    std::printf("deleting: %s\n", path.c_str());
    std::fflush(stdout);
    allow = true;
  };
  v->SetSkinData(&skin);
  v->SetParent(form);
  v->SetAlign(alClient);
  if (details) v->SetListViewStyle(vsReport);
  if (!folder.empty()) v->SetPath(folder);
  if (disabled) v->SetEnabled(false);
  auto* watch = new TTimer(form);
  std::string last;
  unsigned long ticks = 0;
  watch->SetInterval(50);
  watch->OnTimer = [&](TObject*) {
    ++ticks;
    auto* tree = v->TreeView();
    TTreeNode* n = tree->Selected();
    if (!n) return;
    const TRect r = n->DisplayRect(true);
    const TPoint origin = form->ClientOrigin();
    const TPoint label = tree->ClientToScreen(TPoint{r.Left, (r.Top + r.Bottom) / 2});
    const TPoint left = tree->ClientToScreen(TPoint{0, 0});
    const int row = r.Bottom - r.Top;
    const auto* area = static_cast<QAbstractItemView*>(tree->Widget());
    const TScrollBar* hbar = v->TreeHorzScrollBar();
    const TPoint hbar_at = hbar ? hbar->ClientToScreen(TPoint{0, 0}) : TPoint{0, 0};
    auto* list = v->ListView();
    const int sel = list->ItemIndex();
    const TRect lr = sel >= 0 ? list->DisplayRect(sel) : TRect{};
    const TPoint lp = list->ClientToScreen(TPoint{lr.Left, (lr.Top + lr.Bottom) / 2});
    auto* combo = v->PathCombo();
    const std::string combo_text =
        combo->ItemIndex() >= 0 ? combo->Items()->Strings(combo->ItemIndex()) : std::string();
    const std::string sel_name =
        sel >= 0 && sel < v->ShellItemCount() ? v->GetShellItem(sel)->DisplayName : "";
    const int end = label.X + area->iconSize().width() + 4 +
                    area->fontMetrics().horizontalAdvance(QString::fromStdString(n->Text()));
    char line[4096];
    std::snprintf(
        line, sizeof line,
        "state path=%s label=%d,%d end=%d row=%d tree=%d..%d editing=%d held=%d siblings=%d "
        "expanded=%d hscroll=%d hrange=%d..%d hbar=%d,%d,%d,%d bars=%d%d%d%d combo=%s rows=%d listsel=%s "
        "listrow=%d,%d,%d active=%d\n",
        v->Path().c_str(), label.X - origin.X, label.Y - origin.Y, end - origin.X, row, left.X - origin.X,
        left.X - origin.X + area->viewport()->width(), tree->IsEditing(), v->HoldsTreeChanges(),
        n->Parent() ? n->Parent()->Count() : 0, n->Expanded(), hbar && hbar->Visible(),
        hbar ? hbar->Position() : 0, hbar ? hbar->Max() - std::max(1, hbar->PageSize()) + 1 : 0,
        hbar_at.X - origin.X, hbar_at.Y - origin.Y, hbar ? hbar->Width() : 0, hbar ? hbar->Height() : 0,
        v->TreeHorzScrollBar()->Visible(), v->TreeVertScrollBar()->Visible(),
        v->ListHorzScrollBar()->Visible(), v->ListVertScrollBar()->Visible(), combo_text.c_str(),
        list->ItemCount(), sel_name.c_str(), lp.X - origin.X, lp.Y - origin.Y, lr.Bottom - lr.Top,
        QApplication::activeWindow() == form->Widget());
    if (!state_file.empty()) KeepState(state_file, line, ticks);
    if (line == last) return;
    last = line;
    std::fputs(line, stdout);
    std::fflush(stdout);
  };
  watch->SetEnabled(true);
  form->Show();
  app.Run();
  delete form;
  return 0;
}
