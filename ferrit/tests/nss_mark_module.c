/* A name-service module that serves no name and only leaves a mark in the file that
   FERRIT_TEST_MARK names, from whatever process loads it: ferrit must never be one. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
  static const char kMark[] = "loaded\n";
  const char* path = getenv("FERRIT_TEST_MARK");
  if (path == NULL) return;
  int descriptor = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  /* A mark cut short is still a mark. */
  (void)!write(descriptor, kMark, sizeof kMark - 1);
  (void)close(descriptor);
}
