// quennet monitor: one line per edge of a card's lines as it is seen, with its time, as text
// or as JSON lines.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "edges.h"
#include "rig.h"

namespace quennet::cli {
namespace {

// Filled by parse from the options and operands. Line names stay text here and become bits only
// once the card is open, because a name is looked up on that card.
struct MonitorConfig {
  int32_t card = 0;
  std::vector<std::string> lines;  // as given; empty: all 24
  // Both start true and --edges clears at most one of them, so they are never both false.
  bool rising = true, falling = true;
  bool json = false;
  bool sinceStart = false;
  bool utc = false;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  // Unset means no limit. -n and --count both write it through takeCount, so the later of the two
  // wins.
  std::optional<uint64_t> events;
  std::optional<std::chrono::nanoseconds> timeout;
};

MonitorConfig parse(Arguments args) {
  MonitorConfig config;
  // Shared by -n and --count so that the two spellings set the same field.
  auto takeCount = [&](std::string_view value) { config.events = parseCount(value); };
  std::vector<Option> options{
      {"num-events", 'n', "N", "stop after N edges", takeCount},
      {"edges", 'e', "EDGES", "the edges to print: rising, falling or both (the default)",
       [&](std::string_view value) {
         // Only the three words are taken; anything else is a usage error before any field
         // changes.
         if (value != "rising" && value != "falling" && value != "both")
           throw UsageError{"'" + std::string(value) + "' is not an edge (rising, falling or both)"};
         // "both" leaves both flags true, "rising" clears falling, and "falling" clears rising.
         config.rising = value != "falling";
         config.falling = value != "rising";
       }},
      {"format", 'f', "FORMAT", "text (the default) or json: one JSON object a line",
       [&](std::string_view value) {
         if (value != "text" && value != "json")
           throw UsageError{"'" + std::string(value) + "' is not a format (text or json)"};
         config.json = value == "json";
       }},
      {"interval", 'i', "TIME", "read the card every TIME (bare milliseconds; 1ms unless given)",
       [&](std::string_view value) { config.interval = parseInterval(value); }},
      {"timeout", 't', "TIME", "stop after TIME (bare seconds, or 500ms, 2s, 1min)",
       [&](std::string_view value) { config.timeout = parseTimeout(value, "timeout"); }},
      {"since-start", 0, nullptr, "print the seconds since the start instead of the time of day\n"
                                  "(JSON always has both: time and since_start)",
       [&](std::string_view) { config.sinceStart = true; }},
      {"lines", 0, "LIST", "the lines to watch, such as in0,in3,Pump, as the LINE arguments are",
       [&](std::string_view value) {
         // Each --lines list is appended in order; a line named twice only sets the same bit twice
         // in the watched mask.
         for (std::string& line : parseLineList(value)) config.lines.push_back(std::move(line));
       }},
      {"count", 0, "N", "the same as --num-events", takeCount}};
  // The time-zone options join the command's own, so parseOptions sees one list and they write
  // config.utc.
  for (Option& option : timeZoneOptions(config.utc)) options.push_back(std::move(option));
  const std::vector<std::string_view> operands = parseOptions(kMonitorCommand, args, options);
  // One card operand, then at most one operand for each of the kLines lines.
  expectArguments(kMonitorCommand, operands.size(), 1, 1 + kLines);
  config.card = parseCard(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    // The result is not kept; the operand is stored as given and resolved with card.findLine once
    // the card is open.
    parseLineId(operands[i]);
    config.lines.emplace_back(operands[i]);
  }
  return config;
}

// Names are UTF-8 without control characters (the labels file takes no others), so only the
// quote and the backslash need escaping.
std::string jsonString(const std::string& text) {
  // The name goes between double quotes, with a backslash before each quote or backslash; for
  // example, a"b becomes "a\"b".
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

int monitor(Arguments args) {
  const MonitorConfig config = parse(args);
  catchStopSignals();
  const RigCard card = openRigCard(config.card);
  // With no lines given, every line is watched. Otherwise the mask starts empty and collects one
  // bit per named line.
  uint32_t watched = config.lines.empty() ? kAllLines : 0;
  // findLine gives the line's index, and that index is the bit shifted into the mask.
  for (const std::string& line : config.lines) watched |= 1u << card.findLine(line);

  LinePoller poller(card, config.interval, config.timeout, true);
  // Elapsed times are counted from the first reading, so the edges of the second reading show
  // small since_start values.
  const auto start = poller.first().at;
  auto show = [&](const LinePoller::Reading& reading, int line, bool rising) {
    const std::string time = isoTime(reading.wall, config.utc);
    // Six decimals: 1.25 s since the first reading prints as 1.250000.
    const std::string sinceStart = format("%.6f", std::chrono::duration<double>(reading.at - start).count());
    const std::string& name = card.names[static_cast<std::size_t>(line)];
    if (config.json) {
      std::printf("{\"time\":\"%s\",\"since_start\":%s,\"card\":%d,\"line\":\"%s\",\"edge\":\"%s\",\"name\":%s}\n",
                  time.c_str(), sinceStart.c_str(), card.number, lineId(line).c_str(), rising ? "rising" : "falling",
                  name.empty() ? "null" : jsonString(name).c_str());
    } else {
      // "rising " is padded to the seven characters of "falling" so that the name column lines up.
      std::string text = format("%s  %d  %-5s  %s", config.sinceStart ? sinceStart.c_str() : time.c_str(), card.number,
                                lineId(line).c_str(), rising ? "rising " : "falling");
      // Without a name, the trailing padding of the id and edge fields is cut off, so the line
      // ends at the last visible character. With a name, the shown name follows after two spaces.
      text = name.empty() ? text.substr(0, text.find_last_not_of(' ') + 1) : text + "  " + card.shownName(line);
      std::printf("%s\n", text.c_str());
    }
  };

  // At most one flag is false, so a cleared falling means rising only, a cleared rising means
  // falling only, and otherwise both.
  const EdgeKinds kinds = !config.falling ? EdgeKinds::kRising : !config.rising ? EdgeKinds::kFalling : EdgeKinds::kBoth;
  // Seeded with the first reading's lines, so edges are found against what was seen at the start
  // and not against zero.
  EdgeFinder finder(poller.first().lines, watched, kinds);
  uint64_t edges = 0;
  LinePoller::Reading reading;
  // Stops when the count is reached or when the poller has no more readings.
  while ((!config.events || edges < *config.events) && poller.next(reading)) {
    for (const Edge& edge : finder.next(reading.lines)) {
      // One reading can hold several edges. With -n 3 and two edges already printed, a reading
      // with two edges prints only one, and the loop condition then ends the loop.
      if (config.events && edges >= *config.events) break;
      show(reading, edge.line, edge.rising);
      ++edges;
    }
    // The output is checked after each reading, and a write error becomes a Failure.
    if (std::string fault = outputFault(); !fault.empty()) throw Failure{fault};
    // Once the reader has gone, the command ends with status 0 instead of polling on.
    if (readerGone()) break;
  }
  return 0;
}

}  // namespace

// Its summary and help text are what the command list and 'help monitor' print.
const Command kMonitorCommand{"monitor", "CARD [LINE...] [OPTION...]", "print one line per edge, with its time",
                       "Prints one line per edge of the LINEs (in0 to in11, out0 to out11 or their names;\n"
                       "all 24 unless given) as it is seen, with its time, until interrupted, N edges\n"
                       "are printed or the timeout has passed: the time, the card, the line, the edge\n"
                       "and the line's name. With --format json, one object a line:\n"
                       "  {\"time\":\"2026-01-02T03:04:05.678901+01:00\",\"since_start\":1.250000,\"card\":0,\n"
                       "   \"line\":\"in0\",\"edge\":\"rising\",\"name\":\"Door closed\"}",
                       monitor};

}  // namespace quennet::cli
