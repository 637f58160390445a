// ferrit-call: prepares a shared object and a pipe, starts ferrit with the handoff argument
// naming both, waits for the length word and prints the text block without its NUL. The
// platform's part (ferrit_call.h) makes the objects, starts and waits; everything else is here.
#include "ferrit_call.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol.h"

namespace ferrit_call {
namespace {

// Largest text accepted unless --room says otherwise: the shared object costs no memory until
// ferrit writes into it.
constexpr std::uint64_t kDefaultRoom = 256ull << 20;
constexpr std::uint64_t kMostRoom = ferrit::protocol::kMostRoom;
// How long ferrit may take to deliver the length word unless --timeout says otherwise.
constexpr std::int64_t kDefaultTimeoutMilliseconds = ferrit::protocol::kCallerWaitMilliseconds;
// The longest --timeout: its milliseconds fit every platform's wait (an int for poll, a
// 32-bit count below "forever" on Windows) with room to spare.
constexpr double kMostTimeoutSeconds = 1000000;
// The shortest: one millisecond, the unit every platform's wait counts in.
constexpr double kLeastTimeoutSeconds = 0.001;
constexpr std::size_t kWordLength = ferrit::protocol::kWordLength;
constexpr int kFailure = 1;
constexpr int kBadUsage = 2;
// A message longer than this is cut; every message here is far shorter.
constexpr std::size_t kMostMessageLength = 2048;

// The help states the defaults and the bounds in words.
static_assert(kDefaultRoom == 268435456 && kMostRoom == 4294967295, "the help's --room numbers");
static_assert(kDefaultTimeoutMilliseconds == 40000, "the help's --timeout default");
static_assert(kLeastTimeoutSeconds == 0.001 && kMostTimeoutSeconds == 1000000, "the help's --timeout bounds");

constexpr char kUsage[] =
    "usage: ferrit-call [--room=BYTES] [--timeout=SECONDS] [--ferrit=PATH] [--help] [--version]\n";
constexpr char kHelp[] =
    "Prints the clipboard's text, as ferrit hands it over, to standard output.\n"
    "\n"
    "  --room=BYTES       accept a text block of at most BYTES, its NUL included\n"
    "                     (default 268435456, at most 4294967295); a K, M or G after\n"
    "                     the number counts in KiB, MiB or GiB (--room=64M)\n"
    "  --timeout=SECONDS  stop ferrit when it has handed over nothing after SECONDS\n"
    "                     (default 40, at least 0.001, at most 1000000)\n"
    "  --ferrit=PATH      the ferrit to start (default: the one beside ferrit-call,\n"
    "                     else the one on PATH)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Each option's value may follow an = or come as the next argument.\n"
    "Exit status: 0 when the text was printed, 1 when there was none, 2 for a bad option.\n";
constexpr char kVersion[] =
    "ferrit-call (endsnip and ferrit) " PACKAGE_VERSION "\n"
    "Copyright (c) 2026 the endsnip and ferrit authors\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";
constexpr char kTryHelp[] = "Try 'ferrit-call --help' for more information.\n";
constexpr char kUnknownOption[] = "ferrit-call: unrecognised option: %s\n";
constexpr char kNoValueWanted[] = "ferrit-call: option takes no value: %s\n";
constexpr char kMissingValue[] = "ferrit-call: option needs a value: %s\n";
constexpr char kBadValue[] = "ferrit-call: bad value for --%s: '%s'\n";
constexpr char kRoomOutOfRange[] = "ferrit-call: bad value for --room: '%s' (from 1 to 4294967295 bytes)\n";
constexpr char kTimeoutOutOfRange[] =
    "ferrit-call: bad value for --timeout: '%s' (from 0.001 to 1000000 seconds)\n";
constexpr char kUnexpectedArgument[] = "ferrit-call: takes no arguments, but was given '%s'\n";
constexpr char kStreamsFailed[] =
    "ferrit-call: cannot keep standard input, output and error apart from its own files: %s\n";
constexpr char kSetupFailed[] = "ferrit-call: cannot prepare the shared memory or the pipe: %s\n";
constexpr char kStartFailed[] = "ferrit-call: cannot start %s: %s\n";
constexpr char kTimedOut[] =
    "ferrit-call: ferrit handed over nothing in time (the time limit is --timeout=%g seconds); "
    "stopped it\n";
constexpr char kNoDisplay[] =
    "ferrit-call: ferrit handed over no text: neither WAYLAND_DISPLAY nor DISPLAY is set, so "
    "there is no display whose clipboard it could read\n";
constexpr char kNoTextCauses[] = "ferrit-call: ferrit handed over no text. Possible causes:\n";
constexpr char kNoTextAddressSpace[] =
    "  - the address-space limit of %" PRIu64 " KiB (ulimit -v), which ferrit inherits, leaves it\n"
    "    too little memory to run;\n";
constexpr char kNoTextEmpty[] = "  - the clipboard is empty, or holds no text (only an image, say);\n";
constexpr char kNoTextDisplay[] = "  - the display cannot be reached (%s);\n";
constexpr char kNoTextOutputFile[] =
    "  - standard output's file could not take the text (a full file system or a quota, say);\n";
constexpr char kNoTextRoom[] = "  - the text, with its NUL, is longer than --room allows (%" PRIu64 " bytes);\n";
constexpr char kNoTextFileSizeLimit[] =
    "  - the text, with its NUL, is longer than the file-size limit (ulimit -f) allows (%" PRIu64 " bytes);\n";
constexpr char kNoTextOwner[] =
    "  - the program that holds the clipboard did not answer within ferrit's own time limit\n"
    "    of a few seconds.\n";
constexpr char kBadWord[] = "ferrit-call: the length word does not fit the shared memory\n";
constexpr char kOutputFailed[] = "ferrit-call: cannot write the text: %s\n";
constexpr char kInfoFailed[] = "ferrit-call: cannot write to standard output: %s\n";
constexpr char kNotEmptied[] = "ferrit-call: cannot leave standard output's file empty: %s\n";
// The longest system message kept while the output is put back.
constexpr std::size_t kMostCauseLength = 256;

// Formats one message into `line`, cut to its size; the length kept.
std::size_t format_into(char* line, std::size_t size, const char* format, va_list values) {
  int length = std::vsnprintf(line, size, format, values);
  if (length < 0) return 0;
  return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

// Writes one message to standard error in one write, so that it never mixes with another's.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) {
  char line[kMostMessageLength];
  va_list values;
  va_start(values, format);
  std::size_t length = format_into(line, sizeof line, format, values);
  va_end(values);
  (void)write_error(line, length);
}

// Adds one formatted piece to a message being put together in `line`.
[[gnu::format(printf, 4, 5)]] void append(char* line, std::size_t size, std::size_t* length, const char* format,
                                          ...) {
  va_list values;
  va_start(values, format);
  *length += format_into(line + *length, size - *length, format, values);
  va_end(values);
}

// --help and --version answer on standard output; a failed write fails the run.
int show(std::string_view first, std::string_view second = {}) {
  if (!write_output(first.data(), first.size()) || !write_output(second.data(), second.size())) {
    report(kInfoFailed, failure_text());
    return kFailure;
  }
  return 0;
}

struct Options {
  std::uint64_t room = kDefaultRoom;
  std::int64_t timeout_milliseconds = kDefaultTimeoutMilliseconds;
  double timeout_seconds = kDefaultTimeoutMilliseconds / 1000.0;  // as given, for the message
  const char* ferrit = nullptr;
  // Whether the room is held below --room by the file-size limit, which binds the shared
  // object as it binds any file.
  bool room_is_file_size_limit = false;
};

// The unit a --room number may carry, as head -c and truncate -s read it; 0 for none known.
std::uint64_t room_unit(const char* suffix) {
  if (suffix[0] == '\0') return 1;
  if (suffix[1] != '\0') return 0;
  switch (suffix[0]) {
    case 'K': case 'k': return 1ull << 10;
    case 'M': case 'm': return 1ull << 20;
    case 'G': case 'g': return 1ull << 30;
    default: return 0;
  }
}

enum class Value { good, malformed, out_of_range };

// Decimal digits, then at most a unit; at least one byte and at most what a word can count.
Value read_room(const char* value, std::uint64_t* room) {
  if (value[0] < '0' || value[0] > '9') return Value::malformed;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(value, &end, 10);
  std::uint64_t unit = room_unit(end);
  if (unit == 0) return Value::malformed;
  if (errno != 0 || parsed == 0 || parsed > kMostRoom / unit) return Value::out_of_range;
  *room = parsed * unit;
  return Value::good;
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// A decimal number as the manual writes it: digits with at most one point and at least one
// digit, then at most an exponent (e, a sign, digits); never hexadecimal, "inf" or "nan".
bool is_decimal(const char* value) {
  bool digits = false;
  for (; is_digit(*value); ++value) digits = true;
  if (*value == '.') {
    for (++value; is_digit(*value); ++value) digits = true;
  }
  if (!digits) return false;
  if (*value == 'e' || *value == 'E') {
    ++value;
    if (*value == '+' || *value == '-') ++value;
    if (!is_digit(*value)) return false;
    while (is_digit(*value)) ++value;
  }
  return *value == '\0';
}

// A decimal number of seconds, fractions allowed, from one millisecond to the bound: never
// zero, negative, endless, not a number, or a wait that every platform cannot keep.
Value read_seconds(const char* value, Options* options) {
  if (!is_decimal(value)) return Value::malformed;
  double parsed = std::strtod(value, nullptr);
  if (!(parsed >= kLeastTimeoutSeconds) || !(parsed <= kMostTimeoutSeconds)) return Value::out_of_range;
  options->timeout_seconds = parsed;
  options->timeout_milliseconds = std::llround(parsed * 1000);
  return Value::good;
}

enum class Parsed { run, done, bad };

enum class OptionName { room, timeout, ferrit, help, version };

struct LongOption {
  const char* name;
  OptionName option;
  bool takes_value;
};

constexpr LongOption kLongOptions[] = {
    {"room", OptionName::room, true},          {"timeout", OptionName::timeout, true},
    {"ferrit", OptionName::ferrit, true},      {"help", OptionName::help, false},
    {"version", OptionName::version, false},
};

// The long option that `name` is, or is the one unique prefix of; nullptr for none.
const LongOption* find_long_option(std::string_view name) {
  const LongOption* found = nullptr;
  for (const LongOption& option : kLongOptions) {
    if (name == option.name) return &option;
    if (!name.empty() && std::string_view(option.name).substr(0, name.size()) == name) {
      if (found != nullptr) return nullptr;
      found = &option;
    }
  }
  return found;
}

// Takes one option's value; false, with the message, when it is not one.
bool take_value(const LongOption& option, const char* value, Options* options) {
  Value taken = Value::malformed;
  switch (option.option) {
    case OptionName::room: taken = read_room(value, &options->room); break;
    case OptionName::timeout: taken = read_seconds(value, options); break;
    case OptionName::ferrit:
      if (value[0] != '\0') {
        options->ferrit = value;
        taken = Value::good;
      }
      break;
    case OptionName::help:
    case OptionName::version: break;
  }
  if (taken == Value::out_of_range) {
    report(option.option == OptionName::room ? kRoomOutOfRange : kTimeoutOutOfRange, value);
  } else if (taken != Value::good) {
    report(kBadValue, option.name, value);
  }
  return taken == Value::good;
}

// GNU-style long options: "--room=4096" or "--room 4096", unique abbreviations, "-h", and
// "--" ends them; read in order, so that the first bad one or --help decides.
Parsed read_options(int count, char** vector, Options* options, int* status) {
  *status = kBadUsage;
  int index = 1;
  for (; index < count; ++index) {
    const char* argument = vector[index];
    if (std::strcmp(argument, "--") == 0) {
      ++index;
      break;
    }
    if (argument[0] != '-' || argument[1] == '\0') break;
    if (argument[1] != '-') {
      // The one short option; the first letter of a cluster is read first, as getopt reads it.
      if (argument[1] != 'h') {
        report(kUnknownOption, argument);
        return Parsed::bad;
      }
      *status = show(kUsage, kHelp);
      return Parsed::done;
    }
    std::string_view name = argument + 2;
    const char* equals = std::strchr(argument, '=');
    if (equals != nullptr) name = name.substr(0, static_cast<std::size_t>(equals - argument - 2));
    const LongOption* option = find_long_option(name);
    if (option == nullptr) {
      report(kUnknownOption, argument);
      return Parsed::bad;
    }
    if (!option->takes_value) {
      if (equals != nullptr) {
        report(kNoValueWanted, argument);
        return Parsed::bad;
      }
      *status = option->option == OptionName::help ? show(kUsage, kHelp) : show(kVersion);
      return Parsed::done;
    }
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    if (value == nullptr) {
      if (index + 1 == count) {
        report(kMissingValue, argument);
        return Parsed::bad;
      }
      value = vector[++index];
    }
    if (!take_value(*option, value, options)) return Parsed::bad;
  }
  if (index < count) {
    report(kUnexpectedArgument, vector[index]);
    return Parsed::bad;
  }
  return Parsed::run;
}

// Says why no text came, as far as this side can tell, in one write.
void report_no_text(const Options& options) {
  char displays[kMostMessageLength / 4];
  DisplaySeen seen = describe_display(displays, sizeof displays);
  if (seen == DisplaySeen::none) {
    report(kNoDisplay);
    return;
  }
  char line[kMostMessageLength];
  std::size_t length = 0;
  append(line, sizeof line, &length, "%s", kNoTextCauses);
  // A limit is named first: it is the one cause that this side can see for itself.
  std::uint64_t limit = address_space_limit();
  if (limit != 0) append(line, sizeof line, &length, kNoTextAddressSpace, limit / 1024);
  append(line, sizeof line, &length, "%s", kNoTextEmpty);
  if (seen == DisplaySeen::named) append(line, sizeof line, &length, kNoTextDisplay, displays);
  if (text_goes_straight_to_output()) append(line, sizeof line, &length, "%s", kNoTextOutputFile);
  append(line, sizeof line, &length, options.room_is_file_size_limit ? kNoTextFileSizeLimit : kNoTextRoom,
         options.room);
  append(line, sizeof line, &length, "%s", kNoTextOwner);
  (void)write_error(line, length);
}

std::uint32_t word_value(const unsigned char* word) {
  return static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
         static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
}

// The cause of the last failure, kept while the output is put back.
struct Cause {
  char text[kMostCauseLength];
};

Cause last_cause() {
  Cause cause;
  std::snprintf(cause.text, sizeof cause.text, "%s", failure_text());
  return cause;
}

// After a failure, before its message: the message may go to the same file as the text.
void put_output_back() {
  if (!discard_text()) report(kNotEmptied, failure_text());
}

// Prints the text block the word describes; the status of this side.
int print_described_text(const unsigned char* word, const Options& options) {
  std::uint32_t length = word_value(word);
  if (length == 0 || length > options.room) {
    put_output_back();
    report(kBadWord);
    return kFailure;
  }
  if (!print_text(length - 1)) {
    report(kOutputFailed, failure_text());
    return kFailure;
  }
  return 0;
}

}  // namespace

int run(int count, char** vector) {
  if (!prepare_process()) {
    report(kStreamsFailed, failure_text());
    return kFailure;
  }
  Options options;
  int status = 0;
  Parsed parsed = read_options(count, vector, &options, &status);
  if (parsed == Parsed::done) return status;
  if (parsed == Parsed::bad) {
    report("%s%s", kUsage, kTryHelp);
    return kBadUsage;
  }
  // A text that fits the limit is taken, as any other writer of a file would take it.
  if (file_size_limit() < options.room) {
    options.room = file_size_limit();
    options.room_is_file_size_limit = true;
  }
  if (!prepare(options.room)) {
    report(kSetupFailed, failure_text());
    return kFailure;
  }
  const char* started = nullptr;
  if (!start_ferrit(options.ferrit, &started)) {
    Cause cause = last_cause();
    put_output_back();
    report(kStartFailed, started, cause.text);
    return kFailure;
  }

  unsigned char word[kWordLength] = {};
  Waited waited = wait_for_word(word, kWordLength, options.timeout_milliseconds);
  if (waited == Waited::timed_out || waited == Waited::interrupted) {
    stop_ferrit();
    (void)ferrit_status();
    // A signal that ends this program takes effect here, once the output is put back.
    put_output_back();
    if (waited == Waited::timed_out) report(kTimedOut, options.timeout_seconds);
    return kFailure;
  }
  status = waited == Waited::whole ? print_described_text(word, options) : kFailure;
  int ferrit = ferrit_status();
  if (waited != Waited::whole) {
    put_output_back();
    report_no_text(options);
    // ferrit ends with 0 only after it wrote a whole word.
    if (ferrit == 0) ferrit = kFailure;
  }
  // Whatever ferrit's own status, this program's is one that its manual names.
  return status != 0 || ferrit != 0 ? kFailure : 0;
}

}  // namespace ferrit_call
