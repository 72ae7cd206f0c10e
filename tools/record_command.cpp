// quennet record: every change of a card's lines to a Value Change Dump (.vcd) or a CSV file
// (.csv), until its duration has passed, it is stopped, or the card is gone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "record.h"
#include "rig.h"

namespace quennet::cli {
namespace {

// Built by parse; monitor and record read it only after it is complete.
struct RecordConfig {
  int32_t card = 0;
  // Line names stay text until the card is open, because names are looked up on that card.
  std::vector<std::string> lines;  // as given; empty: all 24
  std::string file;
  bool vcd = false;
  bool force = false;
  bool utc = false;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  // Unset: recording goes on until stopped or until the card is gone.
  std::optional<std::chrono::nanoseconds> duration;
};

// Options are parsed first, then the operands, and the file is checked last.
RecordConfig parse(Arguments args) {
  RecordConfig config;
  std::vector<Option> options{
      {"output", 'o', "FILE", "the file to write: *.vcd or *.csv", [&](std::string_view value) { config.file = value; }},
      {"duration", 'd', "TIME", "stop after TIME (bare seconds, or 500ms, 2s, 1min)",
       [&](std::string_view value) { config.duration = parseTimeout(value, "duration"); }},
      {"force", 'f', nullptr, "overwrite FILE if it exists", [&](std::string_view) { config.force = true; }},
      {"interval", 'i', "TIME", "read the card every TIME (bare milliseconds; 1ms unless given)",
       [&](std::string_view value) { config.interval = parseInterval(value); }},
      {"lines", 0, "LIST", "the lines to record, such as in0,in3,Pump, as the LINE arguments are",
       [&](std::string_view value) {
         // Each --lines list is appended in order; a line given twice only sets its bit twice.
         for (std::string& line : parseLineList(value)) config.lines.push_back(std::move(line));
       }}};
  // The time-zone options join the list so that parseOptions handles them with the rest and they
  // write config.utc.
  for (Option& option : timeZoneOptions(config.utc)) options.push_back(std::move(option));
  const std::vector<std::string_view> operands = parseOptions(kRecordCommand, args, options);
  // One card operand, then at most one operand for each of the kLines lines.
  expectArguments(kRecordCommand, operands.size(), 1, 1 + kLines);
  config.card = parseCard(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    // The result is dropped; the operand is kept as given and resolved with card.findLine after
    // the card is opened.
    parseLineId(operands[i]);
    config.lines.emplace_back(operands[i]);
  }
  // Checked after the operands, so an error in an operand is reported before a missing -o.
  if (config.file.empty()) throw UsageError{"record needs -o FILE"};
  // The format comes from the file name alone and is decided once, here.
  config.vcd = recordsVcd(config.file);
  return config;
}

// Parse, catch the stop signals, open the card, then record. Each step must succeed before the
// next.
int record(Arguments args) {
  const RecordConfig config = parse(args);
  catchStopSignals();
  const RigCard card = openRigCard(config.card);
  // The mask is all lines when none were named, or 0, to be filled bit by bit below.
  Recording recording{config.file, config.force, config.interval, config.duration, config.lines.empty() ? kAllLines : 0,
                      config.utc};
  // findLine gives each named line's index, and that index is the bit ORed into recording.lines.
  for (const std::string& line : config.lines) recording.lines |= 1u << card.findLine(line);
  // recordLines waits through waitUntil and returns when the recording ends; a failure leaves as
  // an exception, so reaching the return means status 0.
  recordLines(card, recording, [](std::chrono::steady_clock::time_point when) { return waitUntil(when, false); });
  return 0;
}

}  // namespace

// Its usage line and text are what the command list and 'help record' print.
const Command kRecordCommand{"record", "CARD [LINE...] -o FILE [OPTION...]", "write every change to a .vcd or .csv file",
                      "Writes every change of the LINEs (in0 to in11, out0 to out11 or their names; all 24\n"
                      "unless given) to FILE until interrupted, the duration has passed or the card is\n"
                      "gone: a Value Change Dump (*.vcd; a scope named as the card, the inputs and the\n"
                      "outputs in scopes of their own, each line as its id and name, such as out5_Pump)\n"
                      "or CSV (*.csv; columns time (seconds since the start), datetime, and one per line,\n"
                      "a row at the start, at each change and at the end). Written a whole row at a time\n"
                      "at least once a second; a FIFO is waited for until it has a reader.",
                      record};

}  // namespace quennet::cli
