// A window's close button while a modal window blocks it. The toolkit drops the window manager's
// close request of a blocked window unseen; while a CloseRequestWatch lives, that request calls
// OnClose instead (later, from the event loop). Requests while nothing blocks the window take their
// usual way. Only where the window system says which request it is (X11); elsewhere nothing changes.
#pragma once

#include <functional>
#include <memory>

class QWidget;

class CloseRequestWatch {
 public:
  CloseRequestWatch(QWidget* Window, std::function<void()> OnClose);
  ~CloseRequestWatch();
  CloseRequestWatch(const CloseRequestWatch&) = delete;
  CloseRequestWatch& operator=(const CloseRequestWatch&) = delete;

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};
