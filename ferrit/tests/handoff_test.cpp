#include "ferrit/handoff.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrit {
namespace {

struct ArgumentCase {
  std::string name;
  std::string argument;
  // -1 when the text ends before a first number, as with "-"; 0 when a wrong byte stops it, as
  // with "-x".
  int count;
  ULONG shared_object;  // checked when the count is 4
  ULONG reply_handle;
};

TEST(ReadHandoffArgument, ConvertsFieldsAndComposesBothValues) {
  // A high field is shifted up 16 bits and loses what passes bit 31: 65536 leaves 0, -1 leaves
  // 0xFFFF0000. A low field wraps at 32 bits, so 4294967301 gives 5.
  const ArgumentCase cases[] = {
      {"plain", "1;2;3;4", 4, 2u * 65536 + 1, 4u * 65536 + 3},
      {"address high only", "0;18;12;0", 4, 18u * 65536, 12},
      {"signs", "0;+18;12;-0", 4, 18u * 65536, 12},
      {"tail after four fields", "0;18;12;0;99", 4, 18u * 65536, 12},
      {"letters after four fields", "0;18;12;0xyz", 4, 18u * 65536, 12},
      {"low field not cut", "65536;0;7;0", 4, 65536, 7},
      {"negative low field", "-1;0;7;0", 4, 0xFFFFFFFFu, 7},
      {"low field wraps at 2^32", "4294967301;0;7;0", 4, 5, 7},
      {"high field keeps 16 bits", "0;65536;7;0", 4, 0, 7},
      {"handle from both halves", "0;0;65535;65535", 4, 0, 0xFFFFFFFFu},
      {"negative high field", "0;-1;7;0", 4, 0xFFFF0000u, 7},
      {"blanks before numbers", "0; 18;\t12;\n0", 4, 18u * 65536, 12},
      {"blanks before the first number", " \t\n0;18;12;0", 4, 18u * 65536, 12},
      {"negative high handle field", "0;18;12; -3", 4, 18u * 65536, 0xFFFD000Cu},
      {"three fields", "0;18;12", 3, 0, 0},
      {"three fields and a semicolon", "0;18;12;", 3, 0, 0},
      {"empty second field", "0;;12;0", 1, 0, 0},
      {"letter first", "x;18;12;0", 0, 0, 0},
      {"lone sign last", "0;18;12;+", 3, 0, 0},
      {"empty", "", -1, 0, 0},
      {"blanks only", " \t\n", -1, 0, 0},
      {"lone sign", "-", -1, 0, 0},
      {"sign then letter", "-x", 0, 0, 0},
      {"carriage return before a number", "0;\r18;12;0", 1, 0, 0},
      {"carriage return first", "\r0;18;12;0", 0, 0, 0},
      {"vertical tab first", "\v0;18;12;0", 0, 0, 0},
      {"blank before a semicolon", "0 ;18;12;0", 1, 0, 0},
      {"blank between sign and digits", "0;+ 18;12;0", 1, 0, 0},
      {"byte above 0x7F ends the digits", "0;1\xB2;12;0", 2, 0, 0},
      {"comma for a semicolon", "0,18;12;0", 1, 0, 0},
  };
  for (const ArgumentCase& row : cases) {
    SCOPED_TRACE(row.name);
    HandoffFields fields = read_handoff_argument(row.argument);
    EXPECT_EQ(fields.count, row.count);
    if (row.count == kFieldCount) {
      Handoff handoff = compose(fields);
      EXPECT_EQ(handoff.shared_object, row.shared_object);
      EXPECT_EQ(handoff.reply_handle, row.reply_handle);
    }
  }
}

TEST(ReadHandoffArgument, StopsAtTheEndOfTheGivenBytes) {
  // A NUL inside the view is a byte like any other: it ends the digits before a semicolon.
  EXPECT_EQ(read_handoff_argument(std::string_view("0;18\0;12;0", 10)).count, 2);
  // The view ends before the 7, so reading past it would give 7 instead of 0.
  EXPECT_EQ(read_handoff_argument(std::string_view("0;18;12;07", 9)).values[3], 0);
}

TEST(Compose, OrsTheLowFieldWhole) {
  HandoffFields fields;
  fields.count = 4;
  // The halves overlap on purpose: 0x12345 and 0xFFF10000 share bit 16, so OR gives 0xFFF12345
  // where a sum would give 0xFFF22345.
  fields.values = {0x12345, 0x7FFF1, -2, 0x10003};
  Handoff handoff = compose(fields);
  EXPECT_EQ(handoff.shared_object, 0xFFF10000u | 0x12345u);
  EXPECT_EQ(handoff.reply_handle, 0xFFFFFFFEu);
}

}  // namespace
}  // namespace ferrit
