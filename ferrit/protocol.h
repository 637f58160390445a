// The numbers that ferrit and its callers agree on, on every platform: the length word, the
// largest room, and the bounds of a run, with the rule that keeps a caller's wait longer than
// any run.
#pragma once

#include <cstdint>

namespace ferrit::protocol {

// The length word: 32 bits, least significant byte first, counting the text's NUL.
inline constexpr std::uint32_t kWordLength = 4;
// The largest room a word can describe, and so the largest shared object worth reporting.
inline constexpr std::uint64_t kMostRoom = 0xFFFFFFFFull;
// The longest text: the word counts the NUL after it.
inline constexpr std::uint64_t kMostTextBytes = kMostRoom - 1;

#ifdef FERRIT_SHORT_BOUNDS
// A test build's bounds: a tenth of the shipped ones, so that the tests that wait them out are
// quick; the shipped program's own bounds are pinned by a test of their own.
inline constexpr int kWaitMilliseconds = 300;
inline constexpr std::int64_t kRunBoundMilliseconds = 3000;
inline constexpr std::int64_t kStuckMilliseconds = 200;
#else
// The longest any wait for one answer may go without it: from the display server, the
// clipboard's owner or the caller's pipe. Its user gets a failure, never a hang.
inline constexpr int kWaitMilliseconds = 3000;
// The longest a whole run may take from the display's connection on: every wait ends by then.
// A 50 MB text takes under a second even in a sanitized build on a loaded machine.
inline constexpr std::int64_t kRunBoundMilliseconds = 30000;
// A run still going this long after its bound is stuck where no signal reaches it (a name
// lookup) and is ended there.
inline constexpr std::int64_t kStuckMilliseconds = 2000;
#endif

// How long a caller waits for the length word unless told otherwise: longer than a run and its
// escape together, so that ferrit always ends first and the caller learns its status.
inline constexpr std::int64_t kCallerWaitMilliseconds = 40000;
static_assert(kCallerWaitMilliseconds > kRunBoundMilliseconds + kStuckMilliseconds,
              "a caller must outwait the longest run");

}  // namespace ferrit::protocol
