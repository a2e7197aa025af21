// Shows the folder dialog on the screen: browse_dialog_demo <start folder> <option bits>. Prints the
// chosen folder, or "cancelled".
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/koa_shell.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A caret that does not blink: a check can then tell when the dialog has come to rest.
  QApplication::setCursorFlashTime(0);
  std::string dir = argc > 1 ? argv[1] : "/";
  KOAUTILS::KOASelDirParams options;
  options.bits = static_cast<std::uint8_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  if (KOAUTILS::SelectDirectory("Choose the target folder", dir, options, nullptr))
    std::printf("chosen: %s\n", dir.c_str());
  else
    std::printf("cancelled\n");
  return 0;
}
