// quennet set: switches outputs by name or number and leaves them so, changing no other
// output. A card holds its outputs without a process, so set exits at once.
#include <algorithm>
#include <string>
#include <vector>

#include "Quennet.h"
#include "cards.h"
#include "cli.h"
#include "commands.h"
#include "rig.h"

namespace quennet::cli {
namespace {

struct Setting {
  std::string line;         // as given: 5, out5 or a name
  std::optional<int> given;  // the line 5 or out5 names; nullopt for a name
  bool on = false;
};

std::optional<bool> parseLevel(std::string_view text) {
  for (const std::string_view on : {"1", "on", "active", "true"})
    if (text == on) return true;
  for (const std::string_view off : {"0", "off", "inactive", "false"})
    if (text == off) return false;
  return std::nullopt;
}

int set(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kSetCommand, args, {});
  expectArguments(kSetCommand, operands.size(), 2, 1 + kChannels);
  const int32_t number = parseCard(operands[0]);
  std::vector<Setting> settings;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    // A name may hold '=' (a labels line splits at its first), a level never does.
    const std::size_t equals = operands[i].rfind('=');
    const std::optional<bool> level =
        equals == std::string_view::npos ? std::nullopt : parseLevel(operands[i].substr(equals + 1));
    if (!level || equals == 0)
      throw UsageError{"'" + std::string(operands[i]) + "' is not LINE=VALUE (VALUE 1, 0, on, off, active or inactive)"};
    const std::string line(operands[i].substr(0, equals));
    settings.push_back({line, parseOutputId(line, "set"), *level});
  }

  const RigCard card = openRigCard(number);
  uint32_t on = 0, off = 0;
  for (const Setting& setting : settings) {
    const int line = setting.given ? *setting.given : card.findLine(setting.line);
    if (line < kFirstOutput)
      throw Failure{"'" + card.shownName(line) + "' is " + lineId(line) + ", an input; set switches outputs"};
    const uint32_t bit = 1u << (line - kFirstOutput);
    if ((on | off) & bit) throw UsageError{lineId(line) + " is given twice"};
    (setting.on ? on : off) |= bit;
  }
  // Read, change those bits, write: whatever else sets the other outputs stays.
  const uint32_t word = RelInPortL(number, kOutputOffset);
  writeAndFollow(number, *card.card, kOutputOffset, (word | on) & ~off);
  return 0;
}

}  // namespace

const Command kSetCommand{"set", "CARD LINE=VALUE...", "switch outputs by name or number and leave them so",
                   "Switches each output LINE (5, out5 or its name) to VALUE (1, on, active or true;\n"
                   "0, off, inactive or false), changing no other output, and exits: the card holds\n"
                   "its outputs. On a remote card it waits for the device's answer, and fails if the\n"
                   "device refused the word or did not answer.",
                   set};

}  // namespace quennet::cli
