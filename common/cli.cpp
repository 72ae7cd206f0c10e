/*
 * Shared command-line plumbing for the tools. parseOptions turns a list of Option entries into
 * getopt_long tables, passes each option's value to its take callback in command-line order, and
 * returns the operands. It throws UsageError for a bad or incomplete option, and HelpShown after
 * printing help. The parse functions check a single argument against a range and throw UsageError
 * through notValid when it falls outside. say routes messages through a replaceable handler, and
 * outputFault and readerGone share one sticky flag that records a closed reader of standard
 * output.
 */
#include "cli.h"

#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "tools_api.h"

namespace quennet::cli {

namespace {
// Null until setSayHandler is called; while null, say writes to standard error with the program's
// name in front.
std::atomic<void (*)(const std::string&)> sayHandler{nullptr};
}  // namespace

void say(const std::string& text) {
  // A handler that has been set takes the message in place of standard error, not in addition to
  // it.
  if (auto handler = sayHandler.load()) return handler(text);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

void setSayHandler(void (*handler)(const std::string& text)) { sayHandler = handler; }

std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  // The first pass only measures. va_copy keeps a second list, because this call uses up args. A
  // negative length, which means an encoding error, yields an empty string.
  const int length = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // Written whole, its terminating zero into the string's own.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
  va_end(again);
  return text;
}

namespace {

// Long options are known to getopt by codes from kFirstCode on, so that optopt tells a
// refused short option from a long one.
constexpr int kFirstCode = 1000;
// This is 999. getopt_long sets optopt to a long option's code (999 or more), to 0 for an unknown
// long option, and to the letter for a short one.
constexpr int kHelpCode = kFirstCode - 1;

// The option getopt has just refused. A short one may sit in a cluster such as -xh, where
// the element before optind is not the one that holds it.
std::string refusedOption(char* const* args) {
  // For "-xh" with x unknown, optopt is 'x' and "-x" is named. For an unknown "--frob", optopt is
  // 0, so the element itself is named.
  if (optopt > 0 && optopt < kHelpCode) return std::string("-") + static_cast<char>(optopt);
  return args[optind - 1];
}

// "-5" and "-0.5" qualify; "-x" and a lone "-" do not, since arg[1] is then a letter or the
// terminating zero.
bool looksNegative(const char* arg) { return arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1])); }

// "  -n, --num-events=N" and its help beside it, lines after the first indented as far.
void printOption(FILE* out, const Option& option) {
  // The six spaces stand in for "-n, " so that long names line up whether or not the option has a
  // letter.
  std::string left = option.letter ? std::string("  -") + option.letter + ", --" : std::string("      --");
  left += option.name;
  if (option.value) left += std::string("=") + option.value;
  constexpr std::size_t kColumn = 26;
  // "  -n, --num-events=N" is 20 characters, and with a two-space gap it fits the 26 columns. A
  // longer left side goes on a line of its own, and the help starts on the next line at column 26.
  if (left.size() + 2 > kColumn) {
    std::fprintf(out, "%s\n", left.c_str());
    left.clear();
  }
  left.resize(kColumn, ' ');
  std::string_view help = option.help;
  for (;;) {
    const std::size_t newline = help.find('\n');
    const std::string_view line = help.substr(0, newline);
    std::fprintf(out, "%s%.*s\n", left.c_str(), static_cast<int>(line.size()), line.data());
    if (newline == std::string_view::npos) return;
    help.remove_prefix(newline + 1);
    left.assign(kColumn, ' ');
  }
}

void printHelp(FILE* out, const Command& command, const std::vector<Option>& options) {
  std::fprintf(out, "%s\n\n%s\n", usageLine(command).c_str(), command.help);
  if (options.empty()) return;
  std::fprintf(out, "\nOptions:\n");
  for (const Option& option : options) printOption(out, option);
  // -h and --help are listed last, and only when the command has options of its own.
  printOption(out, Option{"help", 'h', nullptr, "print this help", {}});
}

}  // namespace

std::string usageLine(const Command& command) {
  std::string line = std::string("Usage: ") + kProgram + " " + command.name;
  // An empty synopsis adds nothing, not even a trailing space.
  if (*command.synopsis) line += std::string(" ") + command.synopsis;
  return line;
}

std::vector<std::string_view> parseOptions(const Command& command, Arguments args,
                                           const std::vector<Option>& options) {
  // getopt would take a negative number for an option: it is shown such an argument
  // without its sign, and the sign is put back below.
  std::vector<char*> argv(args.begin(), args.end());
  std::vector<const char*> signless;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (std::string_view(argv[i]) == "--") break;
    // This advances the copied pointer past the sign and leaves the string untouched. Arguments
    // after "--" are left as they are, and element 0 is skipped just as getopt skips it.
    if (looksNegative(argv[i])) signless.push_back(++argv[i]);
  }
  argv.push_back(nullptr);
  // It maps a signless pointer back to its '-' so that values and operands reach the caller with
  // their sign.
  auto text = [&](const char* arg) -> std::string_view {
    return std::find(signless.begin(), signless.end(), arg) != signless.end() ? arg - 1 : arg;
  };

  std::vector<option> longOptions{{"help", no_argument, nullptr, kHelpCode}};
  // The leading ':' makes getopt return ':' for a missing value instead of '?'. A letter that
  // takes a value is followed by ':'.
  std::string shortOptions = ":h";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const int code = kFirstCode + static_cast<int>(i);
    longOptions.push_back({options[i].name, options[i].value ? required_argument : no_argument, nullptr, code});
    if (options[i].letter) shortOptions += std::string(1, options[i].letter) + (options[i].value ? ":" : "");
  }
  // getopt_long needs an all-zero entry to end the table.
  longOptions.push_back({});
  // A short letter gets the same code as its long name. Anything else, such as the '?' of an
  // unknown option, stays below kFirstCode and is refused.
  auto codeOf = [&](int opt) {
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i].letter == opt) return kFirstCode + static_cast<int>(i);
    return opt;
  };

  bool help = false;
  opterr = 0;
  // Zero makes glibc's getopt start over, so parseOptions can run more than once in a process.
  optind = 0;
  const int argc = static_cast<int>(argv.size() - 1);
  int opt;
  // GNU getopt reorders the copied argv so that operands end up from optind on. The caller's args
  // keep their order.
  while ((opt = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
    if (opt == ':') throw UsageError{"option '" + refusedOption(argv.data()) + "' needs a value"};
    if (opt == 'h' || opt == kHelpCode) {
      help = true;
      continue;
    }
    const int code = codeOf(opt);
    if (code < kFirstCode) throw UsageError{"bad option '" + refusedOption(argv.data()) + "' for " + command.name};
    const Option& option = options[static_cast<std::size_t>(code - kFirstCode)];
    // A repeated option calls take once for each occurrence, in order.
    option.take(option.value ? text(optarg) : std::string_view{});
  }
  // Help waits until every option has been read, so a bad option anywhere still gives a UsageError
  // instead of help.
  if (help) {
    printHelp(stdout, command, options);
    throw HelpShown{};
  }
  std::vector<std::string_view> operands;
  for (int i = optind; i < argc; ++i) operands.push_back(text(argv[static_cast<std::size_t>(i)]));
  return operands;
}

// Both bounds are inclusive.
void expectArguments(const Command& command, std::size_t size, std::size_t least, std::size_t most) {
  if (size < least) throw UsageError{std::string(command.name) + ": too few arguments"};
  if (size > most) throw UsageError{std::string(command.name) + ": too many arguments"};
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  return quennet::parseNumber<uint64_t>(text);
}

std::optional<double> parseSeconds(std::string_view text) {
  double seconds = 0;
  // The fixed format accepts no exponent, so "1e3" stops at 'e' and fails the end check. "-1", NaN
  // and "inf" fail the sign and finiteness tests.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      !std::isfinite(seconds))
    return std::nullopt;
  return seconds;
}

namespace {

UsageError notValid(std::string_view text, const char* what, const char* range) {
  return {"'" + std::string(text) + "' is not a valid " + what + " (" + range + ")"};
}

// "1us", "60s", "1 day": a bound as the messages show it.
std::string shownDuration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  if (duration == nanoseconds::zero()) return "0";
  // The largest unit that divides the duration exactly is chosen. 90 s is not whole minutes and
  // shows as "90s", 48 h shows as "2 days", and 1500 us shows as "1500us".
  if (duration % hours(24) == nanoseconds::zero())
    return duration == hours(24) ? "a day" : std::to_string(duration / hours(24)) + " days";
  if (duration % minutes(1) == nanoseconds::zero()) return std::to_string(duration / minutes(1)) + "min";
  if (duration % seconds(1) == nanoseconds::zero()) return std::to_string(duration / seconds(1)) + "s";
  if (duration % milliseconds(1) == nanoseconds::zero()) return std::to_string(duration / milliseconds(1)) + "ms";
  return std::to_string(duration / microseconds(1)) + "us";
}

}  // namespace

int32_t parseCard(std::string_view text) {
  auto number = parseNumber(text);
  if (!number || *number > uint64_t{std::numeric_limits<int32_t>::max()})
    throw notValid(text, "card number", "0 to 2147483647");
  return static_cast<int32_t>(*number);
}

uint32_t parseWord(std::string_view text, const char* what) {
  auto number = parseNumber(text);
  if (!number || *number > std::numeric_limits<uint32_t>::max()) throw notValid(text, what, "0 to 0xFFFFFFFF");
  return static_cast<uint32_t>(*number);
}

uint32_t parseOffset(std::string_view text) {
  auto number = parseNumber(text);
  // The range is checked before the cast, so 0x100000004 is refused instead of being truncated to
  // 4.
  if (!number || *number > std::numeric_limits<uint32_t>::max() || !isRegister(static_cast<uint32_t>(*number)))
    throw notValid(text, "offset", "0, 4, 8, ... 28");
  return static_cast<uint32_t>(*number);
}

uint64_t parseCount(std::string_view text) {
  auto number = parseNumber(text);
  if (!number) throw notValid(text, "count", "0 or more");
  return *number;
}

std::chrono::nanoseconds parseDuration(std::string_view text, const char* what, TimeUnit bare,
                                       std::chrono::nanoseconds least, std::chrono::nanoseconds most) {
  static constexpr const char* kBareNames[] = {"microseconds", "milliseconds", "seconds"};
  static constexpr double kBareScales[] = {1e-6, 1e-3, 1};
  const auto unit = static_cast<std::size_t>(bare);
  std::string_view number = text;
  double scale = kBareScales[unit];
  // "us" and "ms" are tested before "s" because both also end in 's'. "50ms" leaves "50" at 1e-3,
  // which is 5e7 ns. A bare "2" with seconds as its unit is 2e9 ns.
  if (number.ends_with("us")) number.remove_suffix(2), scale = 1e-6;
  else if (number.ends_with("ms")) number.remove_suffix(2), scale = 1e-3;
  else if (number.ends_with("min")) number.remove_suffix(3), scale = 60;
  else if (number.ends_with("s")) number.remove_suffix(1), scale = 1;
  const std::optional<double> value = parseSeconds(number);
  const double nanos = value ? *value * scale * 1e9 : -1;
  // Both bounds are inclusive and compared in nanoseconds. The result is rounded to the nearest
  // nanosecond.
  if (!value || nanos < static_cast<double>(least.count()) || nanos > static_cast<double>(most.count()))
    throw notValid(text, what, (shownDuration(least) + " to " + shownDuration(most) +
                                ", such as 500us, 50ms, 2s or 1min; a bare number is " + kBareNames[unit])
                                   .c_str());
  return std::chrono::nanoseconds(std::llround(nanos));
}

std::string isoTime(std::chrono::system_clock::time_point time, bool utc) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // This rounds down even before the epoch. -1 us gives whole -1 and fraction 999999, which reads
  // as 23:59:59.999999 on the day before.
  const auto whole = micros / 1000000 - (micros % 1000000 < 0);
  const time_t seconds = static_cast<time_t>(whole);
  const long long fraction = micros - whole * 1000000;
  tm fields;
  if (utc) gmtime_r(&seconds, &fields);
  else localtime_r(&seconds, &fields);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &fields);
  if (utc) return format("%s.%06lldZ", date, fraction);
  std::strftime(zone, sizeof zone, "%z", &fields);  // +0100, written +01:00 as RFC 3339 has it
  // From "+0100", %.3s takes "+01" and zone + 3 gives "00".
  return format("%s.%06lld%.3s:%.2s", date, fraction, zone, zone + 3);
}

std::vector<Option> timeZoneOptions(bool& utc) {
  // Both callbacks hold a reference to utc, so the bool must outlive the parse. When both options
  // are given, the later one wins.
  return {{"utc", 0, nullptr, "print times in UTC (2026-01-02T03:04:05.678901Z)", [&utc](std::string_view) { utc = true; }},
          {"localtime", 0, nullptr, "print times in local time, with the offset (the default)",
           [&utc](std::string_view) { utc = false; }}};
}

namespace {
// Once set, it stays set for the rest of the process.
bool gone = false;
}  // namespace

std::string outputFault() {
  const bool failedBefore = std::ferror(stdout);
  // It is cleared so that a stale errno is not taken for the flush's own cause.
  errno = 0;
  // An error flag from an earlier write counts as a fault even when this flush succeeds.
  if (std::fflush(stdout) == 0 && !failedBefore) return {};
  // A broken pipe means the reader has gone. It returns no fault, now and on every later call.
  if (errno == EPIPE || gone) {
    gone = true;
    return {};
  }
  std::string fault = "cannot write to standard output";
  // When the flush failed without setting errno, the message has no cause attached.
  if (errno != 0) fault += ": " + std::generic_category().message(errno);
  return fault;
}

bool readerGone() { return gone; }

}  // namespace quennet::cli
