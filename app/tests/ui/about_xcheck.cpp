// The About box on its own, for the check on a real X server (about_x_test.sh): the program's
// common data module, the box with the documents beside the program, shown modally; the process
// ends when the box closes.
#include <cstdio>
#include <string>

#include "app/about_form.h"
#include "app/common_data.h"
#include "platform/win32/system/files.h"

using namespace koa::vcl;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  TApplication app("KoaDiscTwin");
  app.CreateForm(dmCommon);
  app.CreateForm(FormAbout);
  FormAbout->VersionFile = argv[1];
  const std::string folder = argv[2];
  FormAbout->SetDocuments(folder + "/About.rtf", folder + "/License Agreement.rtf");
  FormAbout->Position = poScreenCenter;
  const int r = FormAbout->ShowModal();
  std::printf("closed %d\n", r);
  std::fflush(stdout);
  return 0;
}
