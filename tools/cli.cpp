/*
 * Shared helpers for the quennet commands. say sends its text to the handler stored by
 * setSayHandler, which is read and set atomically, or to standard error when none is set. format,
 * parseNumber and parseSeconds turn user text into strings and numbers. outputFault flushes
 * standard output and keeps a file-level flag once the reader has gone, which readerGone then
 * reports.
 */
#include "cli.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "text.h"

namespace quennet::cli {

namespace {
std::atomic<void (*)(const std::string&)> sayHandler{nullptr};
}  // namespace

void say(const std::string& text) {
  if (auto handler = sayHandler.load()) return handler(text);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

void setSayHandler(void (*handler)(const std::string& text)) { sayHandler = handler; }

std::string format(const char* pattern, ...) {
  // vsnprintf cuts longer results to 511 characters plus the terminating null.
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  return quennet::parseNumber<uint64_t>(text);
}

std::optional<double> parseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // Fixed format takes no exponent, so "1e3" stops at 'e' and is refused because the end check
  // fails. A NaN fails the >= 0 test, and "-0.5" is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      !std::isfinite(seconds))
    return std::nullopt;
  return seconds;
}

namespace {
bool gone = false;
}  // namespace

std::string outputFault() {
  // An earlier write error stays set even if this flush succeeds, so it is captured first; errno
  // is cleared so a stale value is not reported.
  const bool failedBefore = std::ferror(stdout);
  errno = 0;
  if (std::fflush(stdout) == 0 && !failedBefore) return {};
  // Once EPIPE is seen the flag stays set, so every later call also returns empty.
  if (errno == EPIPE || gone) {
    gone = true;
    return {};
  }
  std::string fault = "cannot write to standard output";
  if (errno != 0) fault += ": " + std::generic_category().message(errno);
  return fault;
}

bool readerGone() { return gone; }

}  // namespace quennet::cli
