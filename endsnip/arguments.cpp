/*
 * Picks the run's `Command` by comparing whole arguments; it opens and prints nothing.
 */
#include "arguments.h"

#include <string_view>

namespace endsnip {
namespace {

constexpr std::string_view kHelpDash = "-?";
constexpr std::string_view kHelpSlash = "/?";
constexpr std::string_view kPrependLower = "-p";
constexpr std::string_view kPrependUpper = "-P";

}  // namespace

Command read_command(int count, const char* const* vector) {
  int after_name = count - 1;
  // Also keeps `vector[1]` from being read when no argument follows the name.
  if (after_name < 1 || after_name > 2) return Command::show_usage;
  std::string_view first = vector[1];
  if (first == kHelpDash || first == kHelpSlash) return Command::show_usage;
  if (after_name == 2) {
    std::string_view second = vector[2];
    if (second == kPrependLower || second == kPrependUpper) return Command::trim_then_prepend;
  }
  // Reached with any other second argument too: `notes.txt -x` gives a plain trim.
  return Command::trim;
}

}  // namespace endsnip
