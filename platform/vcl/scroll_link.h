// Outside scroll bars for an item view: the view's own bars are switched off and a pair of scroll
// bar controls placed beside it (by its owner, usually on the same panel) scroll it instead. They
// follow the view's range, page and position, move the view when the user moves them, and are shown
// only while there is something to scroll that way.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <vector>

class QAbstractScrollArea;

namespace koa::vcl {

class TScrollBar;
class TComponent;

namespace detail {

class ScrollBarLink {
 public:
  ScrollBarLink() = default;
  ScrollBarLink(const ScrollBarLink&) = delete;
  ScrollBarLink& operator=(const ScrollBarLink&) = delete;
  ~ScrollBarLink() { Unbind(); }
  // Binds the area to the bars (null: the area's own bar in that direction, shown as needed). A
  // new binding replaces the one before.
  void Bind(QAbstractScrollArea* area, TScrollBar* horizontal, TScrollBar* vertical);
  void Unbind();
  TScrollBar* Horizontal() const { return horizontal_; }
  TScrollBar* Vertical() const { return vertical_; }
  // Forgets a bar that is going away (the owner's Notification).
  void Forget(const TComponent* bar);

 private:
  void Link(QAbstractScrollArea* area, bool horizontal, TScrollBar* bar);
  std::vector<QMetaObject::Connection> connections_;
  QPointer<QAbstractScrollArea> area_;
  TScrollBar* horizontal_ = nullptr;
  TScrollBar* vertical_ = nullptr;
};

}  // namespace detail
}  // namespace koa::vcl
