// Shows pages of a help file as the program's help does: help_show_demo <help file>. Each line read
// from the standard input, "TYPE TOPIC" (help type 0, 1 or 2, then the topic, which may be empty),
// is one request; the viewer's process id is printed for each (0: none started). Ends at the end of
// the input, leaving the last viewer open as the program does.
#include <iostream>
#include <sstream>
#include <string>

#include "app/koa_help.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: help_show_demo <help file>\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream request(line);
    int type = 0;
    std::string topic;
    request >> type;
    std::getline(request >> std::ws, topic);
    KOAHelp::Initialize(argv[1], static_cast<KOAHelp::KOAHelpType>(type));
    KOAHelp::Show(topic);
    std::cout << KOAHelp::hhProcessId << std::endl;
  }
  return 0;
}
