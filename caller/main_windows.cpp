// ferrit-call's entry on Windows: the C runtime splits the command line as Unicode, and the
// program reads its arguments as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "ferrit_call.h"
#include "wide_text_windows.h"

int wmain(int argc, wchar_t** argv) {
  // The text leaves byte for byte: no layer may turn its LFs into CR LF.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> arguments;
  for (int index = 0; index < argc; ++index) arguments.push_back(ferrit_call::utf8_of(argv[index]));
  std::vector<char*> vector;
  for (std::string& argument : arguments) vector.push_back(argument.data());
  vector.push_back(nullptr);
  return ferrit_call::run(argc, vector.data());
}
