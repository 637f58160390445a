#include "ferrit/run.h"
#include "ferrit/windows/windows_platform.h"

// The module description is the file description of the version resource (ferrit.rc).
int main(int argc, char** argv) {
  return ferrit::run_server(ferrit::windows_platform(), argc, argv);
}
