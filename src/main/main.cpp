#include <cstdio>
#include <cstdlib>

#include "main/startup.h"

int main(int argc, char** argv) {
  int status = vantiro::app_main(argc, argv);
  // Detached threads (the local start, supervision loops) may still run: end at once rather
  // than run static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
