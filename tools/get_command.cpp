// quennet get: the state of lines as "LINE"=VALUE pairs on one line.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "rig.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

// Options come first, then line operands are checked before the card is opened. The card's lines
// are read once, and all pairs are printed on one line.
int get(Arguments args) {
  bool numeric = false, quoted = true;
  const std::vector<std::string_view> operands =
      parseOptions(kGetCommand, args,
                   {{"numeric", 'n', nullptr, "print 1 and 0 instead of active and inactive",
                     [&](std::string_view) { numeric = true; }},
                    {"unquoted", 0, nullptr, "print the lines without quotes", [&](std::string_view) { quoted = false; }}});
  // The card number and at most kLines line operands. Nothing rejects a repeated line, so a
  // repeated line is printed twice.
  expectArguments(kGetCommand, operands.size(), 1, 1 + kLines);
  const int32_t number = parseCard(operands[0]);
  // The result is discarded; findLine resolves each operand again against the card's names once it
  // is open.
  for (std::size_t i = 1; i < operands.size(); ++i) parseLineId(operands[i]);

  const RigCard card = openRigCard(number);
  // Each line as it was given, or by its name where it has one.
  std::vector<std::pair<std::string, int>> lines;
  // The printed text is the operand as typed, escaped, not the name it resolved to.
  for (std::size_t i = 1; i < operands.size(); ++i) lines.emplace_back(escapeControls(operands[i]), card.findLine(operands[i]));
  // With no line operands, every line is printed: by its shown name where it has one, otherwise by
  // lineId.
  if (lines.empty())
    for (int line = 0; line < kLines; ++line)
      lines.emplace_back(card.names[static_cast<std::size_t>(line)].empty() ? lineId(line) : card.shownName(line), line);

  // A single read, so every printed pair comes from the same state word.
  const uint32_t state = card.readLines();
  std::string text;
  for (const auto& [shown, line] : lines) {
    if (!text.empty()) text += ' ';
    text += quoted ? "\"" + shown + "\"" : shown;
    text += '=';
    const bool active = state >> line & 1;
    text += numeric ? (active ? "1" : "0") : (active ? "active" : "inactive");
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

const Command kGetCommand{"get", "CARD [LINE...] [OPTION...]", "print lines as \"LINE\"=VALUE pairs",
                   "Prints the state of each LINE (in0 to in11, out0 to out11 or its name; all 24,\n"
                   "by name where the labels file gives one, unless given) as \"LINE\"=active or\n"
                   "\"LINE\"=inactive, on one line.",
                   get};

}  // namespace quennet::cli
