// Every text ENDSNIP writes, each in one place.
#pragma once

#include <string_view>

namespace endsnip {

// The first three usage pieces each end in LF; the syntax line ends without one.
inline constexpr std::string_view kUsageLine1 =
    "This program trims trailing carriage returns and line feeds\n";
inline constexpr std::string_view kUsageLine2 = "from the specified file. \n";
inline constexpr std::string_view kUsageLine3 =
    "Optionally, it may also prepend a newline char to the beginning of the file. \n";
// The `%s` takes the program name, or an empty text when the process was given none.
inline constexpr std::string_view kUsageSyntax = "The syntax is: %s file-spec [-p]";

inline constexpr std::string_view kTrimOpenFailed = "Could not fine file %s.";
// Differs from `kPrependSizeUnknown` only in its small first letter, so the two cannot be merged
// without changing the output.
inline constexpr std::string_view kTrimReopenFailed = "bad file handle.";
inline constexpr std::string_view kTrimSizeFailed = "Change size error.";

// Like `kTrimOpenFailed`, this text has one `%s` to fill; the other trim and prepend messages have
// none.
inline constexpr std::string_view kPrependOpenFailed = "can't find file %s. ";
inline constexpr std::string_view kPrependSizeUnknown = "Bad file handle.";
inline constexpr std::string_view kPrependNoMemory = "Not enough contiguous memory available.";
inline constexpr std::string_view kPrependReadFailed = "Read error.";
inline constexpr std::string_view kPrependNoSpace = "Not enough space for file.";
inline constexpr std::string_view kPrependWriteFailed = "Write error.";
inline constexpr std::string_view kPrependCloseFailed = "Close error.";

}  // namespace endsnip
