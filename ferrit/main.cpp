#include "ferrit/linux/linux_platform.h"
#include "ferrit/run.h"

// The module description, where `readelf -p .module_description` and `strings` find it.
[[gnu::section(".module_description"), gnu::used]] static const char kModuleDescription[] =
    "Ferrit, PM server for clipbrd";

int main(int argc, char** argv) {
  return ferrit::run_server(ferrit::linux_platform(), argc, argv);
}
