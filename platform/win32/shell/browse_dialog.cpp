#include "platform/win32/shell/browse_dialog.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/shell/file_ops.h"

namespace koa::shell {
namespace {

namespace fs = std::filesystem;

BrowseForFolderHook& Hook() {
  static BrowseForFolderHook hook;
  return hook;
}

// The folder tree. Typing a name selects the folder of that name among those shown inside the
// selected folder (when it is open) and beside it: the selection never jumps to a folder on
// another level that happens to be shown further down or up (typing "h" deep in the tree went to
// /home). Keys typed within the system's type-ahead interval make one name; the same letter
// typed again goes on to the next folder that starts with it.
class FolderTree final : public QTreeView {
 public:
  using QTreeView::QTreeView;
  // The names' column is as wide as its widest name shown, and never narrower than the view: a
  // row's band, and where a click takes it, spans the view as it always did.
  int sizeHintForColumn(int column) const override {
    return std::max(QTreeView::sizeHintForColumn(column), viewport()->width());
  }
  // Enter in a folder's name ends the typing (the editor keeps the name); it never reaches the
  // dialog, which would close choosing the folder under its old name. The view itself forgets that
  // a name is being typed whenever rows go anywhere in the tree (another program removes a folder
  // that is shown), and then passes the key on.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      const QWidget* focus = QApplication::focusWidget();
      if (focus && focus != this && isAncestorOf(focus)) {
        event->accept();
        return;
      }
    }
    QTreeView::keyPressEvent(event);
  }
  void keyboardSearch(const QString& search) override {
    if (search.isEmpty()) return;
    const bool fresh = !typed_.isValid() || typed_.elapsed() > QApplication::keyboardInputInterval();
    typed_.start();
    buffer_ = fresh ? search : buffer_ + search;
    QString wanted = buffer_;
    bool next = fresh;
    if (wanted.size() > 1 && wanted.count(wanted.front()) == wanted.size()) {
      wanted = wanted.left(1);
      next = true;
    }
    const QModelIndex current = currentIndex();
    // A name typed on: the folder found so far while it still fits.
    if (!next && current.isValid() && current.data().toString().startsWith(wanted, Qt::CaseInsensitive))
      return;
    QList<QModelIndex> order;
    if (current.isValid() && isExpanded(current))
      for (int r = 0; r < model()->rowCount(current); ++r) order.push_back(model()->index(r, 0, current));
    const QModelIndex parent = current.isValid() ? current.parent() : rootIndex();
    const int rows = model()->rowCount(parent);
    const int from = current.isValid() ? current.row() + (next ? 1 : 0) : 0;
    for (int i = 0; i < rows; ++i) order.push_back(model()->index((from + i) % rows, 0, parent));
    for (const QModelIndex& candidate : order)
      if (candidate.data().toString().startsWith(wanted, Qt::CaseInsensitive)) {
        setCurrentIndex(candidate);
        scrollTo(candidate);
        return;
      }
  }

 private:
  QElapsedTimer typed_;
  QString buffer_;
};

// Folders renamed in place (F2, or the name of a new folder): never onto a name that exists, never
// a name that is no name; what went wrong is said in the status line.
class FolderModel final : public QFileSystemModel {
 public:
  using QFileSystemModel::QFileSystemModel;
  std::function<void(const QString&)> Tell;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !index.isValid()) return QFileSystemModel::setData(index, value, role);
    const QString name = value.toString();
    if (name == index.data().toString()) return true;
    const std::string parent = filePath(index.parent()).toStdString();
    OpResult refused = OpResult::kOk;
    std::error_code ec;
    if (!IsValidEntryName(name.toStdString()))
      refused = OpResult::kBadName;
    else if (fs::symlink_status(CollapseSlashes(parent + "/" + name.toStdString()), ec).type() !=
             fs::file_type::not_found)
      refused = OpResult::kExists;
    else if (!QFileSystemModel::setData(index, value, role))
      refused = OpResult::kFailed;
    if (refused == OpResult::kOk) return true;
    if (Tell) Tell(QString::fromStdString(OpResultText(refused)));
    return false;
  }
};

// The status line: the selected folder's path on one line. A path wider than the line is cut in
// the middle ("/home/.../Videos"), so that its start and the folder's own name stay readable; it
// never asks for more room, so a deep folder neither widens the dialog nor pushes its buttons off
// the screen. The whole text stays the label's text (read by assistive tools) and its tool tip.
class PathLine final : public QLabel {
 public:
  explicit PathLine(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
  }
  void SetPath(const QString& text) {
    setText(text);
    setToolTip(text);
  }
  QSize sizeHint() const override { return QSize(0, fontMetrics().height()); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown,
                          foregroundRole());
  }
};

class BrowseDialog final : public QDialog, public BrowseWindow {
 public:
  explicit BrowseDialog(BROWSEINFO& bi) : bi_(bi) {
    // The caller's text says what the folder is for; the window's title says it too, so that the
    // window can be told apart from other folder dialogs in the task bar.
    const QString caption = QString::fromUtf8(bi.lpszTitle ? bi.lpszTitle : "");
    setWindowTitle(caption.isEmpty() ? QStringLiteral("Browse For Folder")
                                     : QStringLiteral("Browse For Folder - ") + caption);
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(caption, this);
    title->setWordWrap(true);
    title->setAccessibleName(QStringLiteral("Title"));
    layout->addWidget(title);
    status_ = new PathLine(this);
    status_->setAccessibleName(QStringLiteral("Status"));
    status_->setVisible(bi.ulFlags & BIF_STATUSTEXT);
    layout->addWidget(status_);
    model_ = new FolderModel(this);
    model_->Tell = [this](const QString& text) { status_->SetPath(text); };
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    // Not read-only: a folder's name can be edited (F2), which renames it on disk.
    model_->setReadOnly(false);
    model_->setRootPath(QStringLiteral("/"));
    tree_ = new FolderTree(this);
    // Rows that come or go (folders listed in the background, made or removed by other programs)
    // leave the row under the pointer where it is on the screen, else the selected row, else the
    // top row: a click lands on the folder the user aimed at. Where the rows are is taken before the
    // tree hears of a change, and they are put back once it has taken the change in.
    for (auto about : {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsAboutToBeRemoved})
      connect(model_, about, this, [this] { HoldRows(); });
    connect(model_, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { HoldRows(); });
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { HoldRows(); });
    tree_->setModel(model_);
    tree_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (auto done : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
      connect(model_, done, this, [this] { RestoreRows(); });
    connect(model_, &QAbstractItemModel::layoutChanged, this, [this] { RestoreRows(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { RestoreRows(); });
    tree_->setAccessibleName(QStringLiteral("Folders"));
    // F2 edits a name; a double-click opens the folder, as it always did.
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
    tree_->header()->hide();
    // Names are shown whole, however deep the folder: the column is as wide as its widest name, and
    // the tree scrolls sideways when that is wider than the dialog.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->setTextElideMode(Qt::ElideNone);
    tree_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(tree_, 1);
    // Folders whose names begin with "." are settings and caches: shown only when asked for, with
    // the box or with Ctrl+H as in the desktop's file managers.
    hidden_ = new QCheckBox(QStringLiteral("Show hidden folders"), this);
    hidden_->setToolTip(QStringLiteral("Ctrl+H"));
    layout->addWidget(hidden_);
    connect(hidden_, &QCheckBox::toggled, this, [this](bool on) { ShowHidden(on); });
    auto* toggle = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    connect(toggle, &QShortcut::activated, hidden_, &QCheckBox::toggle);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    if (bi.ulFlags & BIF_NEWDIALOGSTYLE) {
      auto* make = buttons->addButton(QStringLiteral("&Make New Folder"), QDialogButtonBox::ActionRole);
      connect(make, &QPushButton::clicked, this, [this] { MakeNewFolder(); });
    }
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Folders load in the background and rows arrive above the selected one for a while: until the
    // user scrolls, clicks or types in the tree, the selected folder is kept in view.
    follow_ = new QTimer(this);
    follow_->setSingleShot(true);
    follow_->setInterval(0);
    connect(follow_, &QTimer::timeout, this, [this] {
      if (following_ && tree_->currentIndex().isValid())
        tree_->scrollTo(tree_->currentIndex(), QAbstractItemView::PositionAtCenter);
    });
    auto keep_in_view = [this] {
      if (following_) follow_->start();
    };
    connect(model_, &QFileSystemModel::directoryLoaded, this, keep_in_view);
    connect(model_, &QAbstractItemModel::rowsInserted, this, keep_in_view);
    connect(model_, &QAbstractItemModel::layoutChanged, this, keep_in_view);
    connect(tree_->verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this] { following_ = false; });
    tree_->viewport()->installEventFilter(this);
    tree_->installEventFilter(this);
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { SelectionChanged(current); });
    // A renamed folder stays selected under its new name: the caller hears of it, and a folder
    // made here is known by that name when the dialog is cancelled.
    connect(model_, &QFileSystemModel::fileRenamed, this,
            [this](const QString& folder, const QString& old_name, const QString& new_name) {
              const std::string from = CollapseSlashes((folder + "/" + old_name).toStdString());
              for (std::string& made : made_)
                if (made == from) made = CollapseSlashes((folder + "/" + new_name).toStdString());
              SelectionChanged(tree_->currentIndex());
            });
    resize(420, 460);
  }

  std::intptr_t SendMessage(UINT msg, std::uintptr_t wParam, std::intptr_t lParam) override {
    switch (msg) {
      case BFFM_ENABLEOK:
        ok_->setEnabled(lParam != 0);
        return 0;
      case BFFM_SETSTATUSTEXTA:
        status_->SetPath(QString::fromUtf8(reinterpret_cast<const char*>(lParam)));
        return 0;
      case BFFM_SETSELECTIONA: {
        QString path;
        if (wParam) {
          path = QString::fromUtf8(reinterpret_cast<const char*>(lParam));
        } else {
          const auto p = PathOfIDList(reinterpret_cast<LPCITEMIDLIST>(lParam));
          if (p) path = QString::fromUtf8(p->c_str());
        }
        Select(path);
        return 0;
      }
      default:
        return 0;
    }
  }
  void MakeTopMost() override {
    // On the shown window itself: changing the widget's flags would hide it and end the dialog.
    if (QWindow* w = windowHandle())
      w->setFlags(w->flags() | Qt::WindowStaysOnTopHint);
    else
      setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }

  std::string Chosen() const { return chosen_; }

  void Start() {
    pointer_at_start_ = QCursor::pos();
    tree_->setFocus();
    if (bi_.lpfn) bi_.lpfn(this, BFFM_INITIALIZED, 0, bi_.lParam);
    if (!tree_->currentIndex().isValid()) SelectionChanged(QModelIndex());
  }

  void reject() override {
    // Folders made here and still empty go again; one that holds anything stays (rmdir refuses).
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    made_.clear();
    QDialog::reject();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
      case QEvent::KeyPress:
        following_ = false;
        break;
      case QEvent::MouseMove:
      case QEvent::HoverMove:
        // The pointer moved over the tree: the user is aiming at a folder, which stays where it is.
        if ((QCursor::pos() - pointer_at_start_).manhattanLength() > 3) following_ = false;
        break;
      default:
        break;
    }
    return QDialog::eventFilter(watched, event);
  }

 private:
  void Select(const QString& path) {
    // A folder inside a hidden one can only be shown with the hidden folders.
    const QString clean = QDir::cleanPath(path);
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts))
      if (part.startsWith(QLatin1Char('.'))) {
        hidden_->setChecked(true);
        break;
      }
    const QModelIndex index = model_->index(clean);
    if (!index.isValid()) return;
    following_ = true;
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
  }
  void ShowHidden(bool on) {
    QDir::Filters f = QDir::AllDirs | QDir::NoDotAndDotDot;
    if (on) f |= QDir::Hidden;
    model_->setFilter(f);
    if (tree_->currentIndex().isValid()) tree_->scrollTo(tree_->currentIndex());
  }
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
        made_.push_back(candidate);
        Select(QString::fromStdString(candidate));
        // Its name is open for typing at once; Enter keeps it, Escape keeps "New Folder".
        if (tree_->currentIndex().isValid() &&
            model_->filePath(tree_->currentIndex()).toStdString() == candidate) {
          tree_->setFocus();
          tree_->edit(tree_->currentIndex());
        }
        return;
      }
      if (r != OpResult::kExists) {
        status_->SetPath(QString::fromStdString(OpResultText(r)));
        return;
      }
      candidate = base + std::to_string(i);
    }
    status_->SetPath(QStringLiteral("The folder could not be made."));
  }

  void HoldRows() {
    if (held_++ > 0) return;
    anchors_.clear();
    if (following_) return;  // the selected folder is brought into view instead
    const QRect area = tree_->viewport()->rect();
    const QPoint at = tree_->viewport()->mapFromGlobal(QCursor::pos());
    if (tree_->isVisible() && area.contains(at)) anchors_.push_back({tree_->indexAt(at), 0});
    const QModelIndex current = tree_->currentIndex();
    if (current.isValid() && tree_->visualRect(current).intersects(area)) anchors_.push_back({current, 0});
    anchors_.push_back({tree_->indexAt(QPoint(1, 1)), 0});
    for (auto& a : anchors_)
      if (a.index.isValid()) a.top = tree_->visualRect(a.index).top();
  }
  void RestoreRows() {
    if (held_ == 0 || --held_ > 0) return;
    for (const auto& a : anchors_) {
      if (!a.index.isValid()) continue;
      const QRect r = tree_->visualRect(a.index);  // lays the tree out as it is now
      if (!r.isValid()) continue;                  // inside a folded branch
      QScrollBar* bar = tree_->verticalScrollBar();
      bar->setValue(bar->value() + r.top() - a.top);
      break;
    }
    anchors_.clear();
  }

  struct Anchor {
    QPersistentModelIndex index;
    int top;
  };
  std::vector<Anchor> anchors_;
  int held_ = 0;
  QPoint pointer_at_start_;

  BROWSEINFO& bi_;
  FolderModel* model_;
  FolderTree* tree_;
  PathLine* status_;
  QCheckBox* hidden_;
  QPushButton* ok_;
  QTimer* follow_;
  bool following_ = true;
  std::string chosen_;
  std::vector<std::string> made_;  // folders made in this dialog, oldest first
};

}  // namespace

void SetBrowseForFolderHook(BrowseForFolderHook hook) {
  Hook() = std::move(hook);
}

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
