/*
 * Feeds read_command tables of argument vectors and compares the command it picks. The rows pin
 * down that the count is judged first, that help is recognised only as argument 1, and that an
 * unknown second argument falls back to a plain trim.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace endsnip {
namespace {

// The name only labels a failure.
struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;  // argument 0 included
  Command expected;
};

TEST(ReadCommand, FollowsThePositionsAndExactBytes) {
  const CommandCase cases[] = {
      {"no argument", {"endsnip"}, Command::show_usage},
      {"three arguments", {"endsnip", "f", "-p", "x"}, Command::show_usage},
      {"dash question", {"endsnip", "-?"}, Command::show_usage},
      {"slash question", {"endsnip", "/?"}, Command::show_usage},
      {"help with a second argument", {"endsnip", "-?", "-p"}, Command::show_usage},
      {"file only", {"endsnip", "f"}, Command::trim},
      {"empty file name", {"endsnip", ""}, Command::trim},
      {"lower p", {"endsnip", "f", "-p"}, Command::trim_then_prepend},
      {"upper P", {"endsnip", "f", "-P"}, Command::trim_then_prepend},
      {"slash p", {"endsnip", "f", "/p"}, Command::trim},
      {"help as second", {"endsnip", "f", "/?"}, Command::trim},
      {"longer option", {"endsnip", "f", "-px"}, Command::trim},
      {"other letter", {"endsnip", "f", "-q"}, Command::trim},
      {"empty option", {"endsnip", "f", ""}, Command::trim},
      {"option as file", {"endsnip", "-p"}, Command::trim},
      {"help with tail", {"endsnip", "-??"}, Command::trim},
      {"lower help variant", {"endsnip", "/? "}, Command::trim},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> vector;
    // The pointers borrow from c.arguments, which outlives the call.
    for (const std::string& a : c.arguments) vector.push_back(a.c_str());
    // Ends the vector with a null as argv does, but the count leaves it out: {"endsnip", "f"}
    // gives 2 for three entries.
    vector.push_back(nullptr);
    EXPECT_EQ(read_command(static_cast<int>(c.arguments.size()), vector.data()), c.expected);
  }
}

// With a count of 0 there is not even a program name to read.
TEST(ReadCommand, AnEmptyVectorShowsTheUsage) {
  const char* vector[] = {nullptr};
  EXPECT_EQ(read_command(0, vector), Command::show_usage);
}

}  // namespace
}  // namespace endsnip
