#include "rig.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>

#include "Quennet.h"
#include "cards.h"
#include "cli.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

// A labels file names a few dozen lines; anything much longer is not one.
constexpr std::size_t kLabelsMaxBytes = 64 * 1024;

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// in3 -> 3, out5 -> 17; -1 for text of that shape that names no line (in12); nullopt for any
// other text, which may be a name.
std::optional<int> lineNumberOf(std::string_view text) {
  int first = 0;
  if (text.starts_with("in")) text.remove_prefix(2);
  else if (text.starts_with("out")) text.remove_prefix(3), first = kFirstOutput;
  else return std::nullopt;
  if (!isDigits(text)) return std::nullopt;
  unsigned channel = 0;
  const auto parsed = parseWhole<unsigned>(text);
  if (!parsed || (channel = *parsed) >= unsigned{kChannels}) return -1;
  return first + static_cast<int>(channel);
}

// UTF-8 without control characters: what a name must be to be printed, put in JSON or CSV.
bool isPlainText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    const int length = byte < 0x80 ? 1 : byte >= 0xC2 && byte < 0xE0 ? 2 : byte >= 0xE0 && byte < 0xF0 ? 3
                                       : byte >= 0xF0 && byte < 0xF5 ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return false;
    uint32_t point = length == 1 ? byte : byte & (0x7Fu >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000) ||
        (point >= 0x80 && point < 0xA0))
      return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// Why a name cannot be a line's name; empty when it can. Stricter than a card's name: a line's
// name is printed, put in JSON and CSV, and given back on the command line.
std::string lineNameFault(std::string_view name) {
  if (name.empty()) return "no name";
  if (name.size() > kNameMax) return "name of " + std::to_string(name.size()) + " bytes (at most " + std::to_string(kNameMax) + ")";
  if (!isPlainText(name)) return "name " + quotedField(name) + " is not UTF-8 text without control characters";
  if (name.find(',') != std::string_view::npos) return "name " + quotedField(name) + " holds a comma (--lines separates lines with commas)";
  if (lineNumberOf(name) || isDigits(name)) return "name " + quotedField(name) + " reads as a line number";
  return {};
}

// The fault of one line, or empty; section is null before the first [card].
std::string parseLabelLine(std::string_view line, int lineNumber, Labels& labels, LineNames*& section) {
  if (line.front() == '[') {
    if (line.size() < 2 || line.back() != ']') return "bad section " + quotedField(line) + " (write [card name])";
    const std::string card(line.substr(1, line.size() - 2));
    section = &labels.cards[card];
    labels.sectionLines.emplace(card, lineNumber);
    return {};
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return "bad line " + quotedField(line) + " (write LINE = NAME, or [card name])";
  const std::string_view id = trim(line.substr(0, equals));
  const std::string_view name = trim(line.substr(equals + 1));
  const std::optional<int> number = lineNumberOf(id);
  if (!number || *number < 0) return "unknown line " + quotedField(id) + " (in0 to in11, out0 to out11)";
  if (!section) return std::string(id) + " before any [card name]";
  if (std::string fault = lineNameFault(name); !fault.empty()) return fault + " for " + lineId(*number);
  if (!(*section)[static_cast<std::size_t>(*number)].empty()) return lineId(*number) + " is named twice";
  if (auto same = std::find(section->begin(), section->end(), name); same != section->end())
    return "name " + quotedField(name) + " already names " + lineId(static_cast<int>(same - section->begin()));
  (*section)[static_cast<std::size_t>(*number)] = name;
  return {};
}

// The labels of this process, read at the first use; what is wrong with them told once.
const Labels& labels() {
  static const Labels read = [] {
    const std::string path = labelsPath();
    const Result<std::optional<std::string>> text = readSmallFile(path, kLabelsMaxBytes, "a labels file");
    if (!text) {
      say(text.fault() + "; no line has a name");
      return Labels{};
    }
    if (!*text) return Labels{};
    Labels labels = parseLabels(**text, path);
    for (const std::string& fault : labels.faults) say(fault);
    return labels;
  }();
  return read;
}

// A section meant for a card whose name differs (a remote card's name ends in its address)
// would otherwise go unused without a word. Told once, by the first command that reads it.
void tellSectionsOfNoCard(const Labels& labels) {
  static bool told = false;
  if (told || labels.cards.empty()) return;
  told = true;
  std::vector<std::string> names;
  const int32_t count = quennet::cardCount();
  for (int32_t number = 0; number < count; ++number)
    if (const Card* card = quennet::findCard(number)) names.push_back(card->identity().name);
  auto quoted = [](std::string_view text) {
    std::string whole = "'";  // appended: GCC 12 warns falsely on "'" + string at -O3
    whole += escapeControls(text);
    whole += '\'';
    return whole;
  };
  std::string shown;
  for (const std::string& name : names) shown += (shown.empty() ? "" : ", ") + quoted(name);
  for (const auto& [section, line] : labels.sectionLines) {
    const bool matched = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return section == name || section == escapeControls(name);
    });
    if (!matched)
      say(labelsPath() + ":" + std::to_string(line) + ": no card is named " + quoted(section) +
          (shown.empty() ? " (there are no cards)" : " (quennet list shows " + shown + ")") + "; its names are not used");
  }
}

volatile std::sig_atomic_t stopSignal = 0;
sigset_t waitMask;  // the signal mask while waiting: the stop signals let through
bool catching = false;

}  // namespace

Labels parseLabels(std::string_view text, const std::string& path) {
  Labels labels;
  LineNames* section = nullptr;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the mark editors on Windows write first
  labels.faults = takeTableLines(text, path, "#;", true, [&](std::string_view line, int number) {
    return parseLabelLine(line, number, labels, section);
  });
  return labels;
}

std::string labelsPath() {
  if (const char* named = std::getenv("QUENNET_LABELS"); named && *named) return named;
  std::string user;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') user = config;
  else if (const char* home = std::getenv("HOME"); home && *home) user = std::string(home) + "/.config";
  if (!user.empty() && ::access((user += "/quennet/labels.conf").c_str(), F_OK) == 0) return user;
  return "/etc/quennet/labels.conf";
}

std::string lineId(int line) {
  return line < kFirstOutput ? "in" + std::to_string(line) : "out" + std::to_string(line - kFirstOutput);
}

std::optional<int> parseLineId(std::string_view text) {
  const std::optional<int> line = lineNumberOf(text);
  if ((line && *line < 0) || isDigits(text))
    throw UsageError{"'" + std::string(text) + "' is not a line (in0 to in11, out0 to out11, or a line's name)"};
  return line;
}

std::optional<int> parseOutputId(std::string_view text, const char* command) {
  std::string shown = "'";  // appended: GCC 12 warns falsely on "'" + string at -O3
  shown += text;
  shown += '\'';
  unsigned channel = 0;
  if (isDigits(text)) {
    if (const auto parsed = parseWhole<unsigned>(text); !parsed || (channel = *parsed) >= unsigned{kChannels})
      throw UsageError{shown + " is not an output (0 to 11, out0 to out11, or an output's name)"};
    return kFirstOutput + static_cast<int>(channel);
  }
  const std::optional<int> line = lineNumberOf(text);
  if (line && *line < 0) throw UsageError{shown + " is not an output (0 to 11, out0 to out11, or an output's name)"};
  if (line && *line < kFirstOutput) throw UsageError{shown + " is an input; " + command + " switches outputs"};
  return line;
}

std::vector<std::string> parseLineList(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) throw UsageError{"--lines needs line names separated by commas, such as in0,in3,out5"};
    parseLineId(item);
    lines.emplace_back(item);
    if (comma == std::string_view::npos) return lines;
    text.remove_prefix(comma + 1);
  }
}

std::chrono::nanoseconds parseInterval(std::string_view text) {
  return parseDuration(text, "interval", TimeUnit::kMilliseconds, std::chrono::microseconds(1), std::chrono::minutes(1));
}

std::chrono::nanoseconds parseTimeout(std::string_view text, const char* what) {
  return parseDuration(text, what, TimeUnit::kSeconds, std::chrono::nanoseconds::zero(), std::chrono::hours(24 * 365));
}

std::string RigCard::described() const {
  return describedCard(number, *card);
}

std::string RigCard::shownName(int line) const { return escapeControls(names[static_cast<std::size_t>(line)]); }

int RigCard::findLine(std::string_view text) const {
  if (const std::optional<int> line = lineNumberOf(text); line && *line >= 0) return *line;
  if (auto named = std::find(names.begin(), names.end(), text); !text.empty() && named != names.end())
    return static_cast<int>(named - names.begin());
  throw Failure{"no line of " + described() + " is named " + quotedField(text) + " (see quennet lines " +
                std::to_string(number) + ")"};
}

uint32_t RigCard::readLines() const {
  const uint32_t inputs = RelInPortL(number, kInputOffset) & kChannelMask;
  return inputs | (RelInPortL(number, kOutputOffset) & kChannelMask) << kFirstOutput;
}

RigCard openRigCard(int32_t number, bool withNames) {
  RigCard rig{number, &requireCard(number), {}};
  if (!withNames) return rig;
  const std::string& name = rig.card->identity().name;
  // The section is the name as quennet list shows it, or as the card holds it.
  const Labels& all = labels();
  auto section = all.cards.find(escapeControls(name));
  if (section == all.cards.end()) section = all.cards.find(name);
  if (section != all.cards.end()) rig.names = section->second;
  tellSectionsOfNoCard(all);
  return rig;
}

void catchStopSignals(bool everyEnding) {
  struct sigaction action {};
  action.sa_handler = [](int signal) { stopSignal = signal; };
  // Beside INT and TERM, the signals whose default would end the program with something left
  // undone (a closed terminal's HUP, QUIT, USR1, USR2, ALRM), for a command that must undo it.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    if (!everyEnding && signal != SIGINT && signal != SIGTERM) continue;
    sigaction(signal, &action, nullptr);
    sigaddset(&stops, signal);
  }
  // Blocked but while waiting, so a signal between a look at the flag and a wait cannot
  // make the wait run its full length.
  pthread_sigmask(SIG_BLOCK, &stops, &waitMask);
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&stops, signal) == 1) sigdelset(&waitMask, signal);
  catching = true;
}

int stopSignalNumber() { return stopSignal; }

Wake waitUntil(std::chrono::steady_clock::time_point when, bool watchOutput) {
  for (;;) {
    if (stopSignal) return Wake::kStop;
    const auto left = when - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Wake::kTime;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    pollfd out{STDOUT_FILENO, 0, 0};
    const int ready = ::ppoll(&out, watchOutput ? 1 : 0, &timeout, catching ? &waitMask : nullptr);
    if (ready > 0 && (out.revents & (POLLERR | POLLHUP))) return Wake::kReaderGone;
    if (ready > 0) watchOutput = false;  // not a descriptor poll can tell about
  }
}

LinePoller::LinePoller(const RigCard& card, std::chrono::nanoseconds interval,
                       std::optional<std::chrono::nanoseconds> timeout, bool watchOutput,
                       std::function<uint32_t()> read)
    : LinePoller(card, interval, timeout,
                 [watchOutput](std::chrono::steady_clock::time_point when) { return waitUntil(when, watchOutput); },
                 std::move(read)) {}

LinePoller::LinePoller(const RigCard& card, std::chrono::nanoseconds interval,
                       std::optional<std::chrono::nanoseconds> timeout, Waiter wait, std::function<uint32_t()> read)
    : card_(card), read_(read ? std::move(read) : [&card] { return card.readLines(); }), interval_(interval),
      wait_(std::move(wait)) {
  first_ = {read_(), std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  tick_ = first_.at;
  last_ = first_.lines;
  if (timeout) end_ = first_.at + *timeout;
}

bool LinePoller::next(Reading& reading) {
  // A late tick (a slow device, a stopped process) moves the next ones rather than bunching
  // reads to catch up.
  tick_ = std::max(tick_ + interval_, std::chrono::steady_clock::now());
  const Wake wake = wait_(end_ ? std::min(tick_, *end_) : tick_);
  // A reader that went away is the normal end of a pipeline, as a stop is.
  if (wake == Wake::kStop || wake == Wake::kReaderGone) return false;
  if (end_ && std::chrono::steady_clock::now() >= *end_) return false;
  // A card that cannot be reached reads 0: a reading taken while it went or came is no change.
  const bool before = reachable();
  const uint32_t lines = before ? read_() : 0;
  reading.at = std::chrono::steady_clock::now();
  reading.wall = std::chrono::system_clock::now();
  if (before && reachable()) last_ = lines;
  reading.lines = last_;
  return true;
}

bool LinePoller::reachable() {
  Card& card = *card_.card;
  if (card.usable() == !away_) return !away_;
  const std::string fault = card.fault();
  if (fault.empty() == !away_) return !away_;  // back as it was while we looked
  if (!comesBack(card)) throw Failure{card_.described() + ": " + fault};
  away_ = !away_;
  std::fflush(stdout);
  say(away_ ? card_.described() + ": " + fault + "; waiting for it" : card_.described() + " is back");
  return !away_;
}

}  // namespace quennet::cli
