#include "platform/vcl/scroll_link.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "platform/vcl/stdctrls.h"

namespace koa::vcl::detail {

void ScrollBarLink::Bind(QAbstractScrollArea* area, TScrollBar* horizontal, TScrollBar* vertical) {
  Unbind();
  area_ = area;
  horizontal_ = horizontal;
  vertical_ = vertical;
  if (!area) return;
  Link(area, true, horizontal);
  Link(area, false, vertical);
}

void ScrollBarLink::Unbind() {
  for (auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
  if (area_) {
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  area_ = nullptr;
  horizontal_ = vertical_ = nullptr;
}

void ScrollBarLink::Forget(const TComponent* bar) {
  const bool h_going = horizontal_ && bar == static_cast<const TComponent*>(horizontal_);
  const bool v_going = vertical_ && bar == static_cast<const TComponent*>(vertical_);
  if (!h_going && !v_going) return;
  QAbstractScrollArea* area = area_;
  TScrollBar* h = h_going ? nullptr : horizontal_;
  TScrollBar* v = v_going ? nullptr : vertical_;
  horizontal_ = vertical_ = nullptr;  // the bar going away is not touched again
  Bind(area, h, v);
}

void ScrollBarLink::Link(QAbstractScrollArea* area, bool horizontal, TScrollBar* bar) {
  if (!bar || !bar->Widget()) return;
  QScrollBar* inner = horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
  auto* outer = static_cast<QScrollBar*>(bar->Widget());
  if (horizontal)
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  else
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bar->SetKind(horizontal ? sbHorizontal : sbVertical);
  // The view's range, page and position; the outside bar's own range counts the page in (its
  // highest position is the view's maximum).
  QPointer<QScrollBar> in(inner);
  auto push = [in, bar] {
    if (!in) return;
    QScrollBar* inner = in;
    const int page = std::max(1, inner->pageStep());
    bar->SmallChange = std::max(1, inner->singleStep());
    bar->LargeChange = page;
    bar->SetPageSize(page);
    bar->SetParams(inner->value(), inner->minimum(), inner->maximum() + page - 1);
  };
  // Shown or hidden once the view's layout of the moment is done: the panel then lays the view out
  // again, which must not happen inside the view's own layout.
  // A bar that shows takes room from the view: the row in the view's focus, when it was in sight,
  // is then wholly in sight.
  QPointer<QAbstractItemView> view(qobject_cast<QAbstractItemView*>(area));
  auto show = [in, bar, view] {
    if (!in) return;
    const bool wanted = in->maximum() > in->minimum();
    if (wanted == bar->Visible()) return;
    const QModelIndex current = view ? view->currentIndex() : QModelIndex();
    const bool was_in_sight =
        current.isValid() && view->viewport()->rect().intersects(view->visualRect(current));
    bar->SetVisible(wanted);
    if (was_in_sight && view && !view->viewport()->rect().contains(view->visualRect(current)))
      view->scrollTo(current);
  };
  auto later = [outer, show] { QTimer::singleShot(0, outer, show); };
  connections_.push_back(QObject::connect(inner, &QScrollBar::rangeChanged, outer, [push, later, outer] {
    push();
    later();
    // The page is set beside the range, sometimes after it.
    QTimer::singleShot(0, outer, push);
  }));
  connections_.push_back(QObject::connect(inner, &QScrollBar::valueChanged, outer, [push] { push(); }));
  connections_.push_back(QObject::connect(outer, &QScrollBar::valueChanged, inner, [inner](int v) {
    if (inner->value() != v) inner->setValue(v);
  }));
  push();
  show();
}

}  // namespace koa::vcl::detail
