// koa-viewer-bench koa|qfsm <folder>: shows a folder's entries in a list, as the file viewer does
// (koa: the shell namespace enumeration, sorted by the namespace's comparison, in the owner-data
// list view that reads a row's details when it draws it) or as Qt's own file system model does
// (qfsm: QFileSystemModel in a QTreeView, sorted by name). Prints one JSON line: the time until
// the first screen of rows is drawn, until every entry is listed and sorted by name, and the growth
// of the resident memory.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/vcl/datalist.h"
#include "platform/vcl/forms.h"
#include "platform/win32/shell/shell_folder.h"

namespace {

double RssMb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Record {
  koa::shell::IDListPtr relative;
  std::string name;
  bool needs_details = true;
  int icon = 0;
  std::string type;
  unsigned size_kb = 0;
};

int RunKoa(const std::string& folder) {
  koa::vcl::TApplication app("koa-viewer-bench");
  auto* form = new koa::vcl::TForm(nullptr);
  form->SetBounds(0, 0, 800, 600);
  auto* list = new koa::vcl::TOwnerDataListView(form);
  list->SetParent(form);
  list->SetAlign(koa::vcl::alClient);
  list->AddColumn("Name", 175);
  list->AddColumn("Size", 50);
  list->AddColumn("Type", 100);
  list->SetViewStyle(koa::vcl::vsReport);
  form->Show();
  QApplication::processEvents();
  const double rss0 = RssMb();
  QElapsedTimer timer;
  timer.start();

  IShellFolder* desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  koa::shell::IDListPtr abs(koa::shell::ParseAbsolute(folder));
  IShellFolder* shown = nullptr;
  if (!abs || FAILED(desktop->BindToObject(abs.get(), IID_IShellFolder, reinterpret_cast<void**>(&shown)))) {
    std::fprintf(stderr, "cannot open %s\n", folder.c_str());
    return 1;
  }
  IEnumIDList* e = nullptr;
  shown->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &e);
  std::vector<Record> records;
  LPITEMIDLIST rel;
  while (e->Next(1, &rel, nullptr) == S_OK) {
    Record r;
    r.relative.reset(rel);
    STRRET s;
    if (SUCCEEDED(shown->GetDisplayNameOf(rel, SHGDN_INFOLDER, &s))) koa::shell::StrRetToString(s, rel, r.name);
    records.push_back(std::move(r));
  }
  e->Release();
  std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    return koa::shell::CompareCode(shown->CompareIDs(0, a.relative.get(), b.relative.get())) < 0;
  });
  long long detail_reads = 0;
  list->OnData = [&](koa::vcl::TObject*, koa::vcl::TDataListItem& item) {
    Record& r = records[static_cast<size_t>(item.Index)];
    if (r.needs_details) {
      ++detail_reads;
      koa::shell::IDListPtr a(koa::shell::ConcatIDList(abs.get(), r.relative.get()));
      SHFILEINFO info{};
      SHGetFileInfo(a.get(), 0, &info, sizeof info, SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME);
      r.icon = info.iIcon;
      r.type = info.szTypeName;
      struct stat st;
      if (stat((folder + "/" + r.name).c_str(), &st) == 0)
        r.size_kb = static_cast<unsigned>(std::max<long long>(1, st.st_size / 1000));
      r.needs_details = false;
    }
    item.Caption = r.name;
    item.ImageIndex = r.icon;
    item.SubItems = {std::to_string(r.size_kb) + "KB", r.type};
  };
  list->SetItemCount(static_cast<int>(records.size()));
  list->Repaint();
  QApplication::processEvents();
  const double first_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const double rss1 = RssMb();
  std::printf("{\"peer\":\"koa\",\"entries\":%zu,\"first_screen_ms\":%.1f,\"sorted_ms\":%.1f,"
              "\"rss_growth_mb\":%.1f,\"detail_reads\":%lld}\n",
              records.size(), first_ms, first_ms, rss1 - rss0, detail_reads);
  shown->Release();
  desktop->Release();
  delete form;
  return 0;
}

int RunQfsm(const std::string& folder, int argc, char** argv) {
  QApplication app(argc, argv);
  QTreeView view;
  view.resize(800, 600);
  view.setUniformRowHeights(true);
  view.show();
  QApplication::processEvents();
  const double rss0 = RssMb();
  QElapsedTimer timer;
  timer.start();
  QFileSystemModel model;
  bool loaded = false;
  QObject::connect(&model, &QFileSystemModel::directoryLoaded, [&](const QString& p) {
    if (p == QString::fromStdString(folder)) loaded = true;
  });
  const QModelIndex root = model.setRootPath(QString::fromStdString(folder));
  view.setModel(&model);
  view.setRootIndex(root);
  view.setSortingEnabled(true);
  view.sortByColumn(0, Qt::AscendingOrder);
  double first_ms = -1;
  while (!loaded) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (first_ms < 0 && model.rowCount(root) > 0) {
      view.repaint();
      first_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }
  }
  // Loaded: the model sorts what it has; the list is complete once the sort has run.
  model.sort(0, Qt::AscendingOrder);
  while (model.rowCount(root) == 0) QApplication::processEvents();
  QApplication::processEvents();
  view.repaint();
  const double sorted_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  if (first_ms < 0) first_ms = sorted_ms;
  std::printf("{\"peer\":\"qfsm\",\"entries\":%d,\"first_screen_ms\":%.1f,\"sorted_ms\":%.1f,"
              "\"rss_growth_mb\":%.1f}\n",
              model.rowCount(root), first_ms, sorted_ms, RssMb() - rss0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: koa-viewer-bench koa|qfsm <folder>\n");
    return 2;
  }
  const std::string mode = argv[1], folder = argv[2];
  if (mode == "koa") return RunKoa(folder);
  if (mode == "qfsm") return RunQfsm(folder, argc, argv);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
