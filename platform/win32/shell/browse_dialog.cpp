#include "platform/win32/shell/browse_dialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>
#include <cstring>
#include <string>

#include "platform/win32/shell/file_ops.h"

namespace koa::shell {
namespace {

BrowseForFolderHook& Hook() {
  static BrowseForFolderHook hook;
  return hook;
}

class BrowseDialog final : public QDialog, public BrowseWindow {
 public:
  explicit BrowseDialog(BROWSEINFO& bi) : bi_(bi) {
    setWindowTitle(QStringLiteral("Browse For Folder"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QString::fromUtf8(bi.lpszTitle ? bi.lpszTitle : ""), this);
    title->setWordWrap(true);
    layout->addWidget(title);
    status_ = new QLabel(this);
    status_->setAccessibleName(QStringLiteral("Status"));
    status_->setVisible(bi.ulFlags & BIF_STATUSTEXT);
    layout->addWidget(status_);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    model_->setReadOnly(true);
    model_->setRootPath(QStringLiteral("/"));
    tree_ = new QTreeView(this);
    tree_->setModel(model_);
    tree_->setAccessibleName(QStringLiteral("Folders"));
    for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
    tree_->header()->hide();
    layout->addWidget(tree_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    if (bi.ulFlags & BIF_NEWDIALOGSTYLE) {
      auto* make = buttons->addButton(QStringLiteral("Make New Folder"), QDialogButtonBox::ActionRole);
      connect(make, &QPushButton::clicked, this, [this] { MakeNewFolder(); });
    }
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Folders load in the background: the selected one is scrolled to once its rows are there.
    connect(model_, &QFileSystemModel::directoryLoaded, this, [this] {
      if (tree_->currentIndex().isValid()) tree_->scrollTo(tree_->currentIndex());
    });
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { SelectionChanged(current); });
    resize(420, 460);
  }

  std::intptr_t SendMessage(UINT msg, std::uintptr_t wParam, std::intptr_t lParam) override {
    switch (msg) {
      case BFFM_ENABLEOK:
        ok_->setEnabled(lParam != 0);
        return 0;
      case BFFM_SETSTATUSTEXTA:
        status_->setText(QString::fromUtf8(reinterpret_cast<const char*>(lParam)));
        return 0;
      case BFFM_SETSELECTIONA: {
        QString path;
        if (wParam) {
          path = QString::fromUtf8(reinterpret_cast<const char*>(lParam));
        } else {
          const auto p = PathOfIDList(reinterpret_cast<LPCITEMIDLIST>(lParam));
          if (p) path = QString::fromUtf8(p->c_str());
        }
        const QModelIndex index = model_->index(path);
        if (index.isValid()) {
          tree_->setCurrentIndex(index);
          tree_->scrollTo(index);
        }
        return 0;
      }
      default:
        return 0;
    }
  }
  void MakeTopMost() override {
    // On the shown window itself: changing the widget's flags would hide it and end the dialog.
    if (QWindow* w = windowHandle()) w->setFlags(w->flags() | Qt::WindowStaysOnTopHint);
    else setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }

  std::string Chosen() const { return chosen_; }

  void Start() {
    if (bi_.lpfn) bi_.lpfn(this, BFFM_INITIALIZED, 0, bi_.lParam);
    if (!tree_->currentIndex().isValid()) SelectionChanged(QModelIndex());
  }

 private:
  void SelectionChanged(const QModelIndex& current) {
    chosen_ = current.isValid() ? model_->filePath(current).toStdString() : std::string();
    ok_->setEnabled(!chosen_.empty());
    if (!bi_.lpfn) return;
    IDListPtr pidl(chosen_.empty() ? nullptr : ParseAbsolute(chosen_));
    bi_.lpfn(this, BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(pidl.get()), bi_.lParam);
  }
  void MakeNewFolder() {
    if (chosen_.empty()) return;
    const std::string base = CollapseSlashes(chosen_ + "/New Folder");
    std::string candidate = base;
    for (int i = 1; i < 0xFFFF; ++i) {
      const OpResult r = CreateFolder(candidate);
      if (r == OpResult::kOk) {
        SendMessage(BFFM_SETSELECTIONA, 1, reinterpret_cast<std::intptr_t>(candidate.c_str()));
        return;
      }
      if (r != OpResult::kExists) break;
      candidate = base + std::to_string(i);
    }
    status_->setText(QStringLiteral("The folder could not be made."));
  }

  BROWSEINFO& bi_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  QLabel* status_;
  QPushButton* ok_;
  std::string chosen_;
};

}  // namespace

void SetBrowseForFolderHook(BrowseForFolderHook hook) { Hook() = std::move(hook); }

}  // namespace koa::shell

LPITEMIDLIST SHBrowseForFolder(BROWSEINFO* bi) {
  using namespace koa::shell;
  if (!bi) return nullptr;
  if (Hook()) return Hook()(*bi);
  if (!QCoreApplication::instance()) return nullptr;
  BrowseDialog dialog(*bi);
  QTimer::singleShot(0, &dialog, [&dialog] { dialog.Start(); });
  if (dialog.exec() != QDialog::Accepted || dialog.Chosen().empty()) return nullptr;
  const std::string chosen = dialog.Chosen();
  if (bi->pszDisplayName) {
    const std::string name = chosen == "/" ? chosen : chosen.substr(chosen.rfind('/') + 1);
    std::snprintf(bi->pszDisplayName, MAX_PATH, "%s", name.c_str());
  }
  return ParseAbsolute(chosen);
}
