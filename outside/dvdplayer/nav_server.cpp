// koa-dvdnav-server: the DVD navigation of the player control in a process of its own. The player
// starts it with its end of a socket pair as descriptor 3 and talks to it until it closes that end;
// whatever a damaged disc does to the navigation here cannot take the player's program along.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>

#include "outside/dvdplayer/navigator.h"

int main(int argc, char**) {
  struct stat st {};
  if (argc != 1 || fstat(3, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr,
                 "koa-dvdnav-server: the DVD preview's navigation; the player control starts it with its "
                 "socket as descriptor 3\n");
    return 2;
  }
  return koa::dvdplayer::ServeNavigation(3);
}
