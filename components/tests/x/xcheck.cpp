// Windows for the checks on a real X server (driven by xcheck.sh with xdotool):
//   combo            a form with the skinned combo box; refuses every click in its list and
//                    reports its state every 100 ms
//   drop             a form with a panel, a list view and a tree view, each a drag-files target
//   source PATH...   a window that starts a drag of the paths as file URLs on a mouse press
//   shadow [colour]  a form with the form shadow of the program's skin (or a coloured one of the
//                    skin's mask); reports the shadow's expected pixels around the form, and on
//                    a click opens a modal dialog with a shadow of its own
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
#include "components/form_shadow.h"
#include "components/skin_records.h"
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

// The shadow's own picture at a point given relative to the form's frame, premultiplied.
std::string Expect(TZUTFormShadow* s, TCustomForm* f, int dx, int dy) {
  const QImage img = s->ShadowWindow()->Widget()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QRect fr = f->Widget()->frameGeometry();
  const QRect sr = s->ShadowWindow()->Widget()->geometry();
  const QPoint p(fr.left() + dx - sr.left(), fr.top() + dy - sr.top());
  const QRgb v = img.rect().contains(p) ? img.pixel(p) : 0;  // outside the shadow: nothing
  return "px " + std::to_string(dx) + " " + std::to_string(dy) + " " + std::to_string(qAlpha(v)) + " " +
         std::to_string(qRed(v)) + " " + std::to_string(qGreen(v)) + " " + std::to_string(qBlue(v));
}

std::string Geometry(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," +
         std::to_string(r.height());
}

int RunShadow(bool coloured) {
  RegisterSkinRecordTypes();
  koa::skin::TspCompressedStoredSkin stored(nullptr);
  stored.LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
  koa::skin::TspSkinData skin(nullptr);
  skin.SetCompressedStoredSkin(&stored);
  TForm f(nullptr);
  f.SetCaption("xcheck shadow");
  f.SetBounds(200, 150, 300, 200);
  auto* s = new TZUTFormShadow(&f);
  s->SetSkinData(&skin);
  if (coloured) {
    // The skin's mask under a colour that is not black: a wrong premultiplication shows.
    auto* rec = static_cast<TZUTFormShadowSkinData*>(skin.GetControl("FormShadow"));
    TBitmap mask(rec->SkinRect.Width(), rec->SkinRect.Height());
    mask.Canvas()->Draw(-rec->SkinRect.Left, -rec->SkinRect.Top, skin.Pictures(rec->PictureIndex));
    TBitmap colour(mask.Width(), mask.Height());
    colour.Canvas()->Brush()->Color = RGB(200, 60, 20);
    colour.Canvas()->FillRect(Rect(0, 0, mask.Width(), mask.Height()));
    s->SetShadowParam(&colour, &mask, rec->LTPoint, rec->RBPoint, 33, 33, 33, 33);
  }
  TForm* dlg = nullptr;
  f.OnClick = [&](TObject*) {
    if (dlg) return;
    dlg = new TForm(nullptr);
    dlg->SetCaption("xcheck modal");
    dlg->SetBounds(260, 200, 200, 100);
    auto* ds = new TZUTFormShadow(dlg);
    ds->SetSkinData(&skin);
    Say("modal shown");
    dlg->ShowModal();
    Say("modal closed");
    delete dlg;
    dlg = nullptr;
  };
  auto* t = new TTimer(&f);
  t->SetInterval(200);
  t->OnTimer = [&](TObject*) {
    TCustomForm* sw = s->ShadowWindow();
    const bool visible = sw && sw->Widget()->isVisible();
    std::string line = "state visible=" + std::to_string(visible) + " form=" + Geometry(f.Widget()->frameGeometry());
    if (visible) line += " shadow=" + Geometry(sw->Widget()->geometry()) + " id=" + std::to_string(sw->Widget()->winId());
    line += " formid=" + std::to_string(f.Widget()->winId());
    line += " active=" + std::to_string(f.Active());
    Say(line);
    if (visible) {
      const QRect fr = f.Widget()->frameGeometry();
      const int w = fr.width(), h = fr.height();
      for (auto [dx, dy] : {std::pair{-2, h / 2}, {w / 2, -2}, {w + 1, h / 2}, {w / 2, h + 1}, {-20, -20},
                            {w + 25, h + 25}, {-34, h / 2}, {w / 2, h + 33}})
        Say(Expect(s, &f, dx, dy));
    }
  };
  t->SetEnabled(true);
  f.Show();
  Application->Run();
  return 0;
}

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
  if (mode == "shadow") return RunShadow(argc > 2 && std::string(argv[2]) == "colour");
  return 2;
}
