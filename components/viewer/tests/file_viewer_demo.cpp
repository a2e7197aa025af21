// A host form with the file viewer, for checks on a real X display: file_viewer_demo <folder>.
// Prints every refusal and deletion to stdout.
#include <cstdio>

#include "components/viewer/file_viewer.h"
#include "platform/vcl/forms.h"

using namespace koa::vcl;
using namespace koa::components;

int main(int argc, char** argv) {
  TApplication app("file_viewer_demo");
  auto* form = new TForm(nullptr);
  form->SetCaption("File viewer");
  form->SetBounds(0, 0, 800, 500);
  auto* v = new TspZUTFileViewer(form);
  v->SetViewStyle(v->ViewStyle() + TspZUTFileViewerStyleSet{spfvsBtnsVisible, spfvsShowStdBtnImages} -
                  TspZUTFileViewerStyleSet{spfvsViewStylePopup});
  v->ShowError = [](const std::string& text) {
    std::printf("refused: %s\n", text.c_str());
    std::fflush(stdout);
  };
  v->OnDeletion = [](TObject*, const std::string& path, bool& allow) {
    std::printf("deleting: %s\n", path.c_str());
    std::fflush(stdout);
    allow = true;
  };
  v->SetParent(form);
  v->SetAlign(alClient);
  if (argc > 1) v->SetPath(argv[1]);
  form->Show();
  app.Run();
  delete form;
  return 0;
}
