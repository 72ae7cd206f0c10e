// quennet lines: the 24 lines of a card, each with its direction, its name and its state now.
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "rig.h"

namespace quennet::cli {
namespace {

// Columns of a name count characters, not the bytes of UTF-8.
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

int lines(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kLinesCommand, args, {});
  expectArguments(kLinesCommand, operands.size(), 1, 1);
  const RigCard card = openRigCard(parseCard(operands[0]));
  const uint32_t state = card.readLines();
  std::size_t width = 1;
  for (int line = 0; line < kLines; ++line) width = std::max(width, columns(card.shownName(line)));
  for (int line = 0; line < kLines; ++line) {
    const std::string shown = card.shownName(line);
    std::string name = shown.empty() ? std::string(1, '-') : shown;
    name.append(width - columns(name), ' ');
    std::printf("%-5s  %-6s  %s  %u\n", lineId(line).c_str(), line < kFirstOutput ? "input" : "output", name.c_str(),
                state >> line & 1);
  }
  return 0;
}

}  // namespace

const Command kLinesCommand{"lines", "CARD", "print the 24 lines: line, direction, name and state now",
                     "Prints the 24 lines of the card: the line (in0 to in11, out0 to out11), its\n"
                     "direction, its name from the labels file (- for none) and its state now.",
                     lines};

}  // namespace quennet::cli
