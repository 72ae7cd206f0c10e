// What the quennet commands share: the program's name and exit codes, how a bad command line
// and a failed operation are told, number parsing, and checking what was printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quennet::cli {

inline constexpr char kProgram[] = "quennet";
inline constexpr int kFailed = 1;    // an operation failed
inline constexpr int kBadUsage = 2;  // the command line is wrong

// Thrown for what the user typed wrong (exit 2) and for a failed operation (exit 1).
struct UsageError {
  std::string message;
};
struct Failure {
  std::string message;
};

// "quennet: TEXT" on standard error.
void say(const std::string& text);
// Sends what say is given to handler instead (null: standard error again), for a host with a
// way of its own to tell its user, such as the Python package's warnings.
void setSayHandler(void (*handler)(const std::string& text));

// printf into a string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// A number as the user may write it: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parseNumber(std::string_view text);

// Seconds as the user may write them ("2", "0.5"): 0 or more, in plain decimal.
std::optional<double> parseSeconds(std::string_view text);

// Why what was printed has not reached standard output; empty when it has. A script must
// not take a lost list or a lost card number for success. A reader that went away (a closed
// pipe) is the normal end of a pipeline, not a fault: readerGone() tells it.
std::string outputFault();
bool readerGone();

}  // namespace quennet::cli
