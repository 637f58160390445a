// Reading ENDSNIP's command line: a file name and an optional prepend option.
#pragma once

namespace endsnip {

enum class Command { show_usage, trim, trim_then_prepend };

// Decides what the run does from the argument vector exactly as `main` receives it.
Command read_command(int count, const char* const* vector);

}  // namespace endsnip
