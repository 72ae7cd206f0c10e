// What the quennet commands share: the program's name and exit codes, how a bad command line
// and a failed operation are told, each command's entry and how its options are parsed,
// number, duration and time parsing and printing, and checking what was printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::cli {

inline constexpr char kProgram[] = "quennet";
inline constexpr int kFailed = 1;    // an operation failed
inline constexpr int kBadUsage = 2;  // the command line is wrong

// Thrown for what the user typed wrong (exit 2) and for a failed operation (exit 1); main()
// in quennet.cpp is the one place that turns them into an exit status, and the Python
// package's translator the one place that turns them into Python exceptions.
struct UsageError : std::runtime_error {
  UsageError(const std::string& message) : std::runtime_error(message) {}
};
struct Failure : std::runtime_error {
  Failure(const std::string& message) : std::runtime_error(message) {}
};

// "quennet: TEXT" on standard error.
void say(const std::string& text);
// Sends what say is given to handler instead (null: standard error again), for a host with a
// way of its own to tell its user, such as the Python package's warnings.
void setSayHandler(void (*handler)(const std::string& text));

// printf into a string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// --- commands and their options

// One option of a command: --name, and -letter when it has one. `value` names its value in
// the help (nullptr for a flag); `take` gets the value, or "" for a flag, and throws
// UsageError for a bad one.
struct Option {
  const char* name;
  char letter;
  const char* value;
  const char* help;
  std::function<void(std::string_view value)> take;
};

// The arguments from the command's name on: args[0] is its name.
using Arguments = std::span<char* const>;

// A command: one entry of the table in quennet.cpp, defined in the command's own file.
struct Command {
  const char* name;      // "monitor", "sim add"
  const char* synopsis;  // what follows the name in its usage: "CARD [LINE...] [OPTION...]"
  const char* summary;   // one line for the list of commands
  const char* help;      // what the command does, for its --help
  // Parses the arguments (with parseOptions) and runs; returns the exit status. Throws
  // UsageError for a bad command line, Failure for a failed operation, HelpShown for --help.
  int (*main)(Arguments args);
};

// Thrown by parseOptions once it has printed a command's help for -h or --help: exit 0.
struct HelpShown : std::exception {};

// Takes the command's options out of the arguments and returns what remains, in order:
// options may come before, between or after the other arguments, "--" ends them, and a
// negative number is an argument. Throws UsageError; prints the help for -h or --help on a
// command line without other faults and throws HelpShown.
std::vector<std::string_view> parseOptions(const Command& command, Arguments args,
                                           const std::vector<Option>& options);

// Throws "NAME: too few arguments" or "NAME: too many arguments" unless least <= size <= most.
void expectArguments(const Command& command, std::size_t size, std::size_t least, std::size_t most);

// "Usage: quennet NAME SYNOPSIS"
std::string usageLine(const Command& command);

// --- numbers, durations and times as the user writes them

// A number as the user may write it: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parseNumber(std::string_view text);

// Seconds as the user may write them ("2", "0.5"): 0 or more, in plain decimal.
std::optional<double> parseSeconds(std::string_view text);

int32_t parseCard(std::string_view text);                  // 0 to 2^31 - 1
uint32_t parseWord(std::string_view text, const char* what);  // 0 to 0xFFFFFFFF
uint32_t parseOffset(std::string_view text);               // 0, 4, ... 28
uint64_t parseCount(std::string_view text);                // 0 or more

// The one grammar of every time option: a number with a unit, "500us", "50ms", "2s", "1.5min";
// a bare number is in the option's own unit. Throws UsageError naming what and the range.
enum class TimeUnit { kMicroseconds, kMilliseconds, kSeconds };
std::chrono::nanoseconds parseDuration(std::string_view text, const char* what, TimeUnit bare,
                                       std::chrono::nanoseconds least, std::chrono::nanoseconds most);

// The wall clock as RFC 3339 with microseconds: 2026-01-02T03:04:05.678901+01:00 in local
// time, 2026-01-02T02:04:05.678901Z in UTC.
std::string isoTime(std::chrono::system_clock::time_point time, bool utc = false);

// --utc and --localtime, for a command that prints times.
std::vector<Option> timeZoneOptions(bool& utc);

// --- output

// Why what was printed has not reached standard output; empty when it has. A script must
// not take a lost list or a lost card number for success. A reader that went away (a closed
// pipe) is the normal end of a pipeline, not a fault: readerGone() tells it.
std::string outputFault();
bool readerGone();

}  // namespace quennet::cli
