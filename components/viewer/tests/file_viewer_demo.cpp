// A host form with the file viewer, for checks on a real X display: file_viewer_demo <folder>.
// Prints every refusal and deletion to stdout, and a line whenever what the tree shows changes:
// the selected folder, where its label is in the window (its start and middle, and the end of its
// picture and text), the tree's extent, whether a label is open for typing, whether outside changes
// wait for it, and the horizontal scroll bar.
#include <QAbstractItemView>
#include <QScrollBar>
#include <cstdio>
#include <string>

#include "components/viewer/file_viewer.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"

using namespace koa::vcl;
using namespace koa::components;

int main(int argc, char** argv) {
  TApplication app("file_viewer_demo");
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
  v->SetParent(form);
  v->SetAlign(alClient);
  if (argc > 1) v->SetPath(argv[1]);
  auto* watch = new TTimer(form);
  std::string last;
  watch->SetInterval(50);
  watch->OnTimer = [&](TObject*) {
    auto* tree = v->TreeView();
    TTreeNode* n = tree->Selected();
    if (!n) return;
    const TRect r = n->DisplayRect(true);
    const TPoint origin = form->ClientOrigin();
    const TPoint label = tree->ClientToScreen(TPoint{r.Left, (r.Top + r.Bottom) / 2});
    const TPoint left = tree->ClientToScreen(TPoint{0, 0});
    const int row = r.Bottom - r.Top;
    const auto* area = static_cast<QAbstractItemView*>(tree->Widget());
    const int end = label.X + area->iconSize().width() + 4 +
                    area->fontMetrics().horizontalAdvance(QString::fromStdString(n->Text()));
    char line[4096];
    std::snprintf(line, sizeof line,
                  "state path=%s label=%d,%d end=%d row=%d tree=%d..%d editing=%d held=%d siblings=%d "
                  "expanded=%d hscroll=%d\n",
                  v->Path().c_str(), label.X - origin.X, label.Y - origin.Y, end - origin.X, row,
                  left.X - origin.X, left.X - origin.X + area->viewport()->width(), tree->IsEditing(),
                  v->HoldsTreeChanges(), n->Parent() ? n->Parent()->Count() : 0, n->Expanded(),
                  area->horizontalScrollBar()->isVisible());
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
