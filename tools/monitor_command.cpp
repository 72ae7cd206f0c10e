// quennet monitor: one line per edge of a card's lines as it is seen, with its time, as text
// or as JSON lines.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "edges.h"
#include "rig.h"

namespace quennet::cli {
namespace {

// Names are UTF-8 without control characters (the labels file takes no others), so only the
// quote and the backslash need escaping.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

int monitor(const Config& config) {
  catchStopSignals();
  const RigCard card = openRigCard(config.card);
  uint32_t watched = config.lines.empty() ? kAllLines : 0;
  for (const std::string& line : config.lines) watched |= 1u << card.findLine(line);

  LinePoller poller(card, config.interval, config.seconds, true);
  const auto start = poller.first().at;
  auto show = [&](const LinePoller::Reading& reading, int line) {
    const bool rising = reading.lines >> line & 1;
    const std::string time = config.sinceStart
                                 ? format("%.6f", std::chrono::duration<double>(reading.at - start).count())
                                 : isoTime(reading.wall);
    const std::string& name = card.names[static_cast<std::size_t>(line)];
    if (config.json) {
      std::printf("{\"time\":%s,\"card\":%d,\"line\":\"%s\",\"edge\":\"%s\",\"name\":%s}\n",
                  config.sinceStart ? time.c_str() : jsonString(time).c_str(), card.number, lineId(line).c_str(),
                  rising ? "rising" : "falling", name.empty() ? "null" : jsonString(name).c_str());
    } else {
      std::string text = format("%s  %d  %-5s  %s", time.c_str(), card.number, lineId(line).c_str(),
                                rising ? "rising " : "falling");
      text = name.empty() ? text.substr(0, text.find_last_not_of(' ') + 1) : text + "  " + card.shownName(line);
      std::printf("%s\n", text.c_str());
    }
  };

  EdgeFinder finder(poller.first().lines, watched);
  uint64_t edges = 0;
  LinePoller::Reading reading;
  while ((!config.changes || edges < *config.changes) && poller.next(reading)) {
    const std::vector<Edge> seen = finder.next(reading.lines);
    if (seen.empty()) continue;
    for (const Edge& edge : seen) {
      if (config.changes && edges >= *config.changes) break;
      show(reading, edge.line);
      ++edges;
    }
    if (std::string fault = outputFault(); !fault.empty()) throw Failure{fault};
    if (readerGone()) break;
  }
  return 0;
}

}  // namespace quennet::cli
