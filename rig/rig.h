// What the commands on lines share: the 24 lines of a card and their names from the labels
// file, line parsing, stop signals and waiting, and the poll loop of watch, monitor and record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools_api.h"

namespace quennet::cli {

// Lines 0 to 11 are in0 to in11, lines 12 to 23 out0 to out11; bit k of a line word is line k.
inline constexpr int kLines = 2 * kChannels;
inline constexpr int kFirstOutput = kChannels;
inline constexpr uint32_t kAllLines = (1u << kLines) - 1;

using LineNames = std::array<std::string, kLines>;  // empty: the line has no name

// A labels file, parsed: the names of each card's lines by card name, where each section
// began, and the lines skipped.
struct Labels {
  std::map<std::string, LineNames> cards;
  std::map<std::string, int> sectionLines;  // the line of each card's first [section]
  std::vector<std::string> faults;          // "PATH:LINE: what is wrong"
};
Labels parseLabels(std::string_view text, const std::string& path);

// $QUENNET_LABELS, else $XDG_CONFIG_HOME/quennet/labels.conf (~/.config/...), else
// /etc/quennet/labels.conf.
std::string labelsPath();

// "in3", "out5"
std::string lineId(int line);

// The line "in3" or "out5" names; nullopt for text that is neither. Throws UsageError for
// text of that shape that names no line ("in12").
std::optional<int> parseLineId(std::string_view text);

// An output as pulse and set take it: "5" or "out5" (nullopt for a name). Throws UsageError
// for an input or a number past the outputs; command names who switches outputs.
std::optional<int> parseOutputId(std::string_view text, const char* command = "pulse");

// --lines in0,in3,Pump: each item checked as far as it can be without the card's names.
std::vector<std::string> parseLineList(std::string_view text);

// --interval: how often a card is read, 1us to a minute, bare milliseconds.
std::chrono::nanoseconds parseInterval(std::string_view text);
// --timeout and --duration: 0 to a year, bare seconds.
std::chrono::nanoseconds parseTimeout(std::string_view text, const char* what);

// A card with its number and its lines' names.
struct RigCard {
  int32_t number = 0;
  Card* card = nullptr;
  LineNames names;

  // "card 0 (simulated)"
  std::string described() const;
  // The line's name as a terminal may show it, or empty.
  std::string shownName(int line) const;
  // The line given as "in3", "out5" or by its name; throws Failure for a name it has not.
  int findLine(std::string_view text) const;
  // The line word now: the inputs, then the outputs above them.
  uint32_t readLines() const;
};

// Opens the card and reads its names; a bad labels line, and a section that names no card,
// is told on standard error. withNames false: no labels file is read.
RigCard openRigCard(int32_t number, bool withNames = true);

// SIGINT and SIGTERM (with everyEnding, also HUP, QUIT, USR1, USR2 and ALRM) set a flag and
// wake waitUntil at once. They stay blocked but while waitUntil waits, so that one that comes
// between a look at the flag and the wait cannot make the wait run its full length. The
// library's own threads block every signal, so they take none of these.
void catchStopSignals(bool everyEnding = false);
// The stop signal that came, or 0.
int stopSignalNumber();

enum class Wake { kTime, kStop, kReaderGone };
// Sleeps until the time on the monotonic clock, or less when a stop signal comes or, with
// watchOutput, the reader of standard output goes away.
Wake waitUntil(std::chrono::steady_clock::time_point when, bool watchOutput);

// Reads a card's lines (or another word: read) every interval, timed against the monotonic
// clock, until a stop signal or the timeout. While a card that may come back cannot be
// reached, it says so once on standard error and its readings hold the word last seen; any
// other card that goes away is a Failure.
class LinePoller {
 public:
  struct Reading {
    uint32_t lines = 0;
    std::chrono::steady_clock::time_point at;
    std::chrono::system_clock::time_point wall;
  };

  LinePoller(const RigCard& card, std::chrono::nanoseconds interval,
             std::optional<std::chrono::nanoseconds> timeout, bool watchOutput,
             std::function<uint32_t()> read = {});
  // Waits with wait rather than waitUntil: for a host that owns the signals itself.
  using Waiter = std::function<Wake(std::chrono::steady_clock::time_point)>;
  LinePoller(const RigCard& card, std::chrono::nanoseconds interval,
             std::optional<std::chrono::nanoseconds> timeout, Waiter wait, std::function<uint32_t()> read = {});

  // The first reading, taken when the poller was made.
  const Reading& first() const { return first_; }
  // Waits for the next tick and reads; false when it is time to stop. Throws Failure when
  // standard output's reader has gone (with watchOutput) or the card is gone for good.
  bool next(Reading& reading);

 private:
  bool reachable();

  const RigCard& card_;
  std::function<uint32_t()> read_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> end_;
  Waiter wait_;
  bool away_ = false;
  std::chrono::steady_clock::time_point tick_;
  Reading first_;
  uint32_t last_ = 0;
};

}  // namespace quennet::cli
