// koa-viewer-bench koa|qfsm <folder>: shows a folder's entries in a list: in the file viewer
// (koa: its path set to the folder; the tree follows it, the list is enumerated, sorted by the
// namespace's comparison and drawn, a row's details read when it is drawn) or in Qt's own file
// system model (qfsm: QFileSystemModel in a QTreeView, sorted by name). Prints one JSON line: the time until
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

#include "components/viewer/file_viewer.h"
#include "platform/vcl/forms.h"

namespace {

double RssMb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}


int RunKoa(const std::string& folder) {
  koa::vcl::TApplication app("koa-viewer-bench");
  auto* form = new koa::vcl::TForm(nullptr);
  form->SetBounds(0, 0, 800, 600);
  auto* viewer = new koa::components::TspZUTFileViewer(form);
  viewer->SetParent(form);
  viewer->SetAlign(koa::vcl::alClient);
  viewer->SetListViewStyle(koa::vcl::vsReport);
  form->Show();
  QApplication::processEvents();
  const double rss0 = RssMb();
  QElapsedTimer timer;
  timer.start();
  // The viewer opens the folder as a user's path would: the tree follows it down, the list fills.
  viewer->SetPath(folder);
  viewer->ListView()->Repaint();
  QApplication::processEvents();
  const double first_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const double rss1 = RssMb();
  std::printf("{\"peer\":\"koa\",\"entries\":%d,\"first_screen_ms\":%.1f,\"sorted_ms\":%.1f,"
              "\"rss_growth_mb\":%.1f,\"detail_reads\":%lld}\n",
              viewer->ShellItemCount(), first_ms, first_ms, rss1 - rss0, viewer->ListView()->DataRequests());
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
