// The main of every Windows test program: standard output in binary mode, so that the list of
// tests that ctest reads has plain LF line ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

int main(int count, char** vector) {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  testing::InitGoogleTest(&count, vector);
  return RUN_ALL_TESTS();
}
