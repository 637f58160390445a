// ferrit-call: the program, the same on every platform (ferrit_call.cpp), and the small part
// each platform does for it (ferrit_call_linux.cpp, ferrit_call_windows.cpp). A process makes
// one call, so the platform part keeps that call's handles itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrit_call {

// The whole program over its arguments in UTF-8; the exit status.
int run(int count, char** vector);

// ---- The platform's part ------------------------------------------------------------------
// A function that fails leaves its cause for failure_text().

// Keeps standard input, output and error apart from the call's own objects, so that a closed
// one is never taken by them and a write to it still fails; false when it cannot.
bool prepare_process();

// Writes the bytes to standard error, or to standard output, completely; false when it cannot.
bool write_error(const char* bytes, std::size_t length);
bool write_output(const char* bytes, std::size_t length);
// The system's words for the last failure of a call here.
const char* failure_text();

// Makes the shared object of `room` bytes and the pipe that carries the length word. Where
// standard output is a file that can take the text where it stands, that file is the object.
bool prepare(std::uint64_t room);
// Starts `ferrit` (nullptr: the ferrit beside this program, else the one on the search path)
// with the handoff argument naming the shared object and the pipe; `started` names the program
// tried, for a message.
bool start_ferrit(const char* ferrit, const char** started);
// How the wait for the length word ended.
enum class Waited {
  whole,        // all its bytes came
  ended,        // the pipe ended first: ferrit hands over nothing
  timed_out,    // the time ran out
  interrupted,  // a signal that ends this program came while the text went into its output
};
// Waits up to `milliseconds` for the length word's bytes.
Waited wait_for_word(unsigned char* word, std::size_t length, std::int64_t milliseconds);
// Ends a ferrit that handed over nothing in time.
void stop_ferrit();
// Waits for ferrit to end: its exit status, or 1 when it cannot be learnt.
int ferrit_status();
// Writes the shared object's first `length` bytes to standard output, byte for byte; where the
// object is standard output's own file, cuts it to them instead.
bool print_text(std::uint64_t length);
// After a failure: where the object is standard output's own file, leaves it as empty as it
// was; a signal held meanwhile then takes effect. False when the file cannot be put back.
bool discard_text();
// True when the shared object is standard output's own file.
bool text_goes_straight_to_output();

// Where ferrit reads the clipboard, for the message when no text came.
enum class DisplaySeen {
  none,   // no display variable is set, so ferrit has no clipboard to read
  named,  // the display variables that are set, written into the buffer
  own,    // the system has one clipboard of its own (Windows)
};
DisplaySeen describe_display(char* buffer, std::size_t size);

// The address-space limit that ferrit inherits from this process, in bytes; 0 for none.
std::uint64_t address_space_limit();

// The largest size to which this process may grow a file (ulimit -f), the shared object
// included; UINT64_MAX for no limit.
std::uint64_t file_size_limit();

}  // namespace ferrit_call
