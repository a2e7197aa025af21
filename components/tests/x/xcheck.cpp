// Windows for the checks on a real X server (driven by xcheck.sh with xdotool):
//   combo            a form with the skinned combo box; refuses every click in its list and
//                    reports its state every 100 ms
//   drop             a form with a panel, a list view and a tree view, each a drag-files target
//   source PATH...   a window that starts a drag of the paths as file URLs on a mouse press
// Every line of output is one event or state report, flushed at once.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <string>

#include "components/drag_files.h"
#include "components/skin_combo_box.h"

using namespace koa::vcl;
using namespace koa::components;

namespace {

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int RunCombo() {
  TForm f(nullptr);
  f.SetCaption("xcheck combo");
  f.SetBounds(0, 0, 300, 260);
  auto* c = new TspZUTSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(20, 20, 200, 24);
  c->SetStyle(csDropDownList);
  c->Items()->SetCommaText("alpha,beta,gamma,delta");
  c->SetItemIndex(0);
  c->OnClickBeforeChange = [](TObject*, int index, bool& allow) {
    Say("ask " + std::to_string(index));
    allow = false;
  };
  c->OnClick = [](TObject*) { Say("click"); };
  c->OnChange = [](TObject*) { Say("change"); };
  c->OnCloseUp = [](TObject*) { Say("closeup"); };
  auto* t = new TTimer(&f);
  t->SetInterval(100);
  t->OnTimer = [c](TObject*) {
    Say("state open=" + std::to_string(c->DroppedDown()) + " index=" + std::to_string(c->ItemIndex()) +
        " text=" + c->Text());
  };
  t->SetEnabled(true);
  f.Show();
  Application->Run();
  return 0;
}

int RunDrop() {
  TForm f(nullptr);
  f.SetCaption("xcheck drop");
  f.SetBounds(0, 0, 600, 220);
  auto* panel = new TPanel(&f);
  panel->SetName("panel");
  auto* list = new TListView(&f);
  list->SetName("list");
  auto* tree = new TTreeView(&f);
  tree->SetName("tree");
  int x = 0;
  for (TWinControl* c : {static_cast<TWinControl*>(panel), static_cast<TWinControl*>(list),
                         static_cast<TWinControl*>(tree)}) {
    c->SetParent(&f);
    c->SetBounds(x + 10, 10, 180, 200);
    x += 200;
    auto* d = new TspZUTDragFiles(&f);
    d->SetDADComponent(c);
    d->OnDragFinish = [c](TObject*, TStrings* s) {
      std::string line = "drop " + c->Name();
      for (int i = 0; i < s->Count(); ++i) line += " " + s->Strings(i);
      Say(line);
    };
  }
  tree->Items()->Add(nullptr, "node");
  f.Show();
  Say("ready");
  Application->Run();
  return 0;
}

class DragSource : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle("xcheck source");
    resize(120, 120);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    Qt::DropAction a = drag->exec(Qt::CopyAction);
    Say(std::string("drag ended ") + (a == Qt::CopyAction ? "copied" : "ignored"));
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "source") {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 2; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    DragSource s(urls);
    s.move(0, 300);
    s.show();
    Say("ready");
    return app.exec();
  }
  TApplication app("koa_components_xcheck");
  if (mode == "combo") return RunCombo();
  if (mode == "drop") return RunDrop();
  return 2;
}
