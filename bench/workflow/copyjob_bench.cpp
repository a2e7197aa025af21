// One folder copy through the copy-job window with the real squeeze engine, as the program runs it
// (its modal loop, timers and the engine's events through the message loop), timed from the open
// of the DVD to the window's close.
//   koa-copyjob-bench DVD OUT KB    ->  "seconds=.. result=.." on stdout
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/common_data.h"
#include "app/workflow/clients/compactor_client.h"
#include "app/workflow/windows/copy_process.h"

using namespace koa::vcl;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: koa-copyjob-bench DVD OUT KB\n");
    return 2;
  }
  TApplication app("KOA Disc Twin");
  app.CreateForm(dmCommon);
  app.CreateForm(frmCopyProcess);
  TCDVDCompactor3 engine(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    if (engine.OpenFromFolder(argv[1]) != S_OK) {
      std::fprintf(stderr, "koa-copyjob-bench: the DVD cannot be opened\n");
      return 1;
    }
    engine.SetMode(0);
    engine.SetOutputSize(std::atol(argv[3]));
  } catch (const EOleSysError& e) {
    std::fprintf(stderr, "koa-copyjob-bench: %s\n", e.what());
    return 1;
  }
  frmCopyProcess->Execute(&engine, argv[2], nullptr, "", csFolderToFolder, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.3f result=%d\n", seconds, frmCopyProcess->Result);
  return frmCopyProcess->Result == 0 ? 0 : 1;
}
