#include "app/program.h"

int main(int, char** argv) {
  return KoaMain(argv[0]);
}
