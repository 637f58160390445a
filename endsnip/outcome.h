// How a change of the file ends, and the one message each ending writes.
#pragma once

namespace endsnip {

enum class Outcome { done, cut_failed, refused, no_memory, no_space, read_failed, write_failed, close_failed };

// 0 when the change is done; otherwise writes the outcome's message and gives -1. Called once
// interruptions are allowed again, never while they wait.
int report(Outcome outcome, const char* name);

}  // namespace endsnip
