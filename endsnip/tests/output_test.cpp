/*
 * Checks format_message against a table of formats and arguments, comparing whole strings so that
 * trailing spaces and line ends count too.
 */
#include "output.h"

#include <gtest/gtest.h>

#include "messages.h"

namespace endsnip {
namespace {

struct FormatCase {
  const char* name;
  std::string_view format;
  std::string_view argument;
  std::string expected;
};

TEST(FormatMessage, ReplacesThePlaceholderAndWritesLineFeedsAsCrLf) {
  // An LF inside the argument is widened as well, so "a\nb" comes out with CR LF in the middle.
  // Percent signs in the argument are not read again: "%s%d" is printed as it stands.
  const FormatCase cases[] = {
      {"usage line", kUsageLine2, "", "from the specified file. \r\n"},
      {"syntax", kUsageSyntax, "./endsnip", "The syntax is: ./endsnip file-spec [-p]"},
      {"empty name", kTrimOpenFailed, "", "Could not fine file ."},
      {"name with LF", kTrimOpenFailed, "a\nb", "Could not fine file a\r\nb."},
      {"name with percent", kPrependOpenFailed, "%s%d", "can't find file %s%d. "},
      {"no placeholder", kTrimSizeFailed, "ignored", "Change size error."},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_message(c.format, c.argument), c.expected);
  }
}

}  // namespace
}  // namespace endsnip
