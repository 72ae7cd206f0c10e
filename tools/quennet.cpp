// quennet: lists the cards, reads, writes and watches their registers, serves them over
// Modbus TCP, and keeps the bank of simulated cards. The tool links the library's code in and
// never loads libquennet.so.1, so one process holds one copy of the library's state.
//
// Each command is an entry of kCommands: its usage, its options, how its arguments fill the
// Config, and the function that runs it. This file parses the command line and runs the entry.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bank.h"
#include "cli.h"
#include "commands.h"
#include "rig.h"
#include "serve.h"

namespace quennet::cli {
namespace {

using Operands = std::span<const std::string_view>;

UsageError notValid(std::string_view text, const char* what, const char* range) {
  return {"'" + std::string(text) + "' is not a valid " + what + " (" + range + ")"};
}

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
  if (!number || *number > std::numeric_limits<uint32_t>::max() || !isRegister(static_cast<uint32_t>(*number)))
    throw notValid(text, "offset", "0, 4, 8, ... 28");
  return static_cast<uint32_t>(*number);
}

uint64_t parseCount(std::string_view text) {
  auto number = parseNumber(text);
  if (!number) throw notValid(text, "count", "0 or more");
  return *number;
}

double parseTimeout(std::string_view text) {
  auto seconds = parseSeconds(text);
  if (!seconds || *seconds > 1e9) throw notValid(text, "number of seconds", "0 or more, such as 0.5");
  return *seconds;
}

// Long options are known by codes from kHelp on, so that getopt's optopt tells short from long.
enum : int { kHelp = 1000, kVersion, kCount, kTimeout, kId, kLoopback, kLines, kFormat, kInterval, kSinceStart,
              kForce, kDuration, kPeriod, kLow };

const option kWatchOptions[] = {{"count", required_argument, nullptr, kCount},
                                {"timeout", required_argument, nullptr, kTimeout}, {}};
const option kSimAddOptions[] = {{"id", required_argument, nullptr, kId},
                                 {"loopback", no_argument, nullptr, kLoopback}, {}};
const option kMonitorOptions[] = {{"lines", required_argument, nullptr, kLines},
                                  {"format", required_argument, nullptr, kFormat},
                                  {"interval", required_argument, nullptr, kInterval},
                                  {"count", required_argument, nullptr, kCount},
                                  {"timeout", required_argument, nullptr, kTimeout},
                                  {"since-start", no_argument, nullptr, kSinceStart}, {}};
const option kRecordOptions[] = {{"output", required_argument, nullptr, 'o'},
                                 {"duration", required_argument, nullptr, kDuration},
                                 {"interval", required_argument, nullptr, kInterval},
                                 {"force", no_argument, nullptr, kForce}, {}};
const option kPulseOptions[] = {{"count", required_argument, nullptr, kCount},
                                {"period", required_argument, nullptr, kPeriod},
                                {"low", no_argument, nullptr, kLow}, {}};
const option kNoOptions[] = {{}};

struct Command {
  const char* name;
  const char* synopsis;
  const char* description;
  const option* options;  // beside --help, ended by an empty entry; a char value is also its short option
  std::size_t leastOperands, mostOperands;
  void (*parse)(Operands operands, Config& config);
  int (*run)(const Config& config);
  // A command with a command line of its own (options, help): it gets the arguments from its
  // name on, and the table's other fields but the name and usage are unused.
  int (*main)(int argc, char** argv) = nullptr;
};

void noOperands(Operands, Config&) {}

const Command kCommands[] = {
    {"list", "list", "every card: number, device id, kind, name", kNoOptions, 0, 0, noOperands, list},
    {"read", "read CARD OFFSET", "print the register word at OFFSET", kNoOptions, 2, 2,
     [](Operands operands, Config& config) {
       config.card = parseCard(operands[0]);
       config.offset = parseOffset(operands[1]);
     },
     read},
    {"write", "write CARD OFFSET VALUE",
     "write VALUE to the register at OFFSET; on a remote card, wait for the device's answer",
     kNoOptions, 3, 3,
     [](Operands operands, Config& config) {
       config.card = parseCard(operands[0]);
       config.offset = parseOffset(operands[1]);
       config.value = parseWord(operands[2], "value");
     },
     write},
    {"watch", "watch CARD [OFFSET] [--count N] [--timeout S]",
     "print the word (OFFSET 4, the inputs, unless given), then every change with a\n"
     "      timestamp, until interrupted, N changes are seen or S seconds have passed",
     kWatchOptions, 1, 2,
     [](Operands operands, Config& config) {
       config.card = parseCard(operands[0]);
       if (operands.size() == 2) config.offset = parseOffset(operands[1]);
     },
     watch},
    {"lines", "lines CARD", "print the 24 lines: line, direction, name (from the labels file) and state now",
     kNoOptions, 1, 1, [](Operands operands, Config& config) { config.card = parseCard(operands[0]); }, lines},
    {"monitor", "monitor CARD [--lines LIST] [--format text|json] [--interval MS] [--count N] [--timeout S]\n"
     "      [--since-start]",
     "print one line per edge of the lines (LIST, such as in0,in3,Pump: all 24 unless given)\n"
     "      as it is seen, with its time, looking every MS milliseconds (1 unless given)",
     kMonitorOptions, 1, 1, [](Operands operands, Config& config) { config.card = parseCard(operands[0]); },
     monitor},
    {"record", "record CARD -o FILE [--duration S] [--force] [--interval MS]",
     "write every change of the 24 lines to FILE, a Value Change Dump (*.vcd) or CSV (*.csv),\n"
     "      until interrupted or S seconds have passed; --force overwrites a file",
     kRecordOptions, 1, 1,
     [](Operands operands, Config& config) {
       config.card = parseCard(operands[0]);
       if (config.file.empty()) throw UsageError{"record needs -o FILE"};
       recordsVcd(config.file);
     },
     record},
    {"pulse", "pulse CARD OUTPUT WIDTH [--count N] [--period P] [--low]",
     "switch OUTPUT (5, out5 or its name) on for WIDTH (50ms, 2s, 500us; ms unless given)\n"
     "      and off again, N times every P (twice WIDTH unless given); --low pulses it off",
     kPulseOptions, 3, 3,
     [](Operands operands, Config& config) {
       config.card = parseCard(operands[0]);
       config.line = operands[1];
       parseOutputId(config.line);
       config.width = parseDuration(operands[2], "width");
       if (config.period && *config.period <= config.width)
         throw UsageError{"the period must be longer than the width"};
     },
     pulse},
    {"sim add", "sim add [--id ID] [--loopback] NAME",
     "append a simulated card (ID 0x0FC0 unless given; --loopback wires each output to\n"
     "      its input) and print its card number; makes the bank when there is none",
     kSimAddOptions, 1, 1,
     [](Operands operands, Config& config) {
       config.name = operands[0];
       if (auto fault = nameFault(config.name); !fault.empty()) throw UsageError{fault};
     },
     simAdd},
    {"sim stats", "sim stats CARD", "print reads=N writes=N of a simulated card", kNoOptions, 1, 1,
     [](Operands operands, Config& config) { config.card = parseCard(operands[0]); }, simStats},
    {"sim reset", "sim reset", "remove the bank of simulated cards", kNoOptions, 0, 0, noOperands, simReset},
    {"serve", "serve [--listen ADDR:PORT]... [--allow ADDR[/PREFIX]]... [--read-only] ...",
     "serve every card over Modbus TCP, on 127.0.0.1:1502 unless told otherwise;\n"
     "      'quennet serve --help' tells the rest",
     kNoOptions, 0, 0, noOperands, nullptr, serve::main},
};

void printUsage(FILE* out, const Command* only = nullptr) {
  std::fprintf(out, "Usage:\n");
  for (const Command& command : kCommands) {
    if (only && only != &command) continue;
    std::fprintf(out, "  %s %s\n      %s\n", kProgram, command.synopsis, command.description);
  }
  if (!only)
    std::fprintf(out, "  %s [COMMAND] --help\n      print this help, or a command's\n"
                      "  %s --version\n      print the version\n", kProgram, kProgram);
  std::fprintf(out,
               "\nNumbers are decimal or 0x hex. Registers are 32-bit words at offsets 0 (outputs),\n"
               "4 (inputs), 8, ... 28. The bank of simulated cards is $QUENNET_BANK, else\n"
               "$XDG_RUNTIME_DIR/quennet/bank, else /tmp/quennet-UID/bank. PCI boards come first;\n"
               "their table is $QUENNET_CONFIG, else /etc/quennet/cards.conf. Lines are named in\n"
               "$QUENNET_LABELS, else ~/.config/quennet/labels.conf, else /etc/quennet/labels.conf.\n");
}

const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// The option getopt has just refused. A short one may sit in a cluster such as -xh, where
// the element before optind is not the one that holds it.
std::string refusedOption(char** args) {
  if (optopt > 0 && optopt < kHelp) return std::string("-") + static_cast<char>(optopt);
  return args[optind - 1];
}

// getopt would take a negative number for an option. Such an argument is shown to it
// without its sign, so that it stays an argument, and gets its sign back when it is parsed.
class Signless {
 public:
  explicit Signless(std::vector<char*>& args) {
    for (char*& arg : args)
      if (arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]))) hidden_.push_back(++arg);
  }
  std::string_view operator()(const char* arg) const {
    return std::find(hidden_.begin(), hidden_.end(), arg) != hidden_.end() ? arg - 1 : arg;
  }

 private:
  std::vector<const char*> hidden_;
};

struct Invocation {
  const Command* command = nullptr;
  bool help = false;
  bool version = false;
  int first = 0;  // argv index of the command's name, for a command with a command line of its own
  Config config;
};

Invocation parseArguments(int argc, char** argv) {
  Invocation invocation;
  static const option kGlobal[] = {
      {"help", no_argument, nullptr, kHelp}, {"version", no_argument, nullptr, kVersion}, {}};
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+:h", kGlobal, nullptr)) != -1) {
    if (opt == 'h' || opt == kHelp) invocation.help = true;
    else if (opt == kVersion) invocation.version = true;
    else throw UsageError{"bad option '" + refusedOption(argv) + "'"};
  }
  if (optind == argc) {
    if (invocation.help || invocation.version) return invocation;
    throw UsageError{"no command given"};
  }

  invocation.first = optind;
  std::string name = argv[optind++];
  if (name == "sim") {
    if (optind == argc) throw UsageError{"sim needs add, stats or reset"};
    if (std::string_view next = argv[optind]; next == "--help" || next == "-h") {
      invocation.help = true;
      return invocation;
    }
    name += std::string(" ") + argv[optind++];
  }
  const Command* command = invocation.command = findCommand(name);
  if (!command) throw UsageError{"unknown command '" + name + "'"};
  if (command->main) return invocation;

  // The command's own options may come before, between or after its arguments.
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + optind, argv + argc);
  const Signless text(args);
  std::vector<option> options{{"help", no_argument, nullptr, kHelp}};
  std::string shortOptions = ":h";
  for (const option* o = command->options; o->name; ++o) {
    options.push_back(*o);
    if (o->val > 0 && o->val < kHelp) shortOptions += std::string(1, static_cast<char>(o->val)) + (o->has_arg ? ":" : "");
  }
  options.push_back({});
  Config& config = invocation.config;
  optind = 0;
  while ((opt = getopt_long(static_cast<int>(args.size()), args.data(), shortOptions.c_str(), options.data(), nullptr)) != -1) {
    switch (opt) {
      case 'h':
      case kHelp: invocation.help = true; break;
      case kCount: config.changes = parseCount(text(optarg)); break;
      case kTimeout: config.seconds = parseTimeout(text(optarg)); break;
      case kId: config.deviceId = parseWord(text(optarg), "device id"); break;
      case kLoopback: config.loopback = true; break;
      case kLines: config.lines = parseLineList(text(optarg)); break;
      case kFormat:
        if (text(optarg) != "text" && text(optarg) != "json")
          throw UsageError{"'" + std::string(text(optarg)) + "' is not a format (text or json)"};
        config.json = text(optarg) == "json";
        break;
      case kInterval: config.interval = parseInterval(text(optarg)); break;
      case kSinceStart: config.sinceStart = true; break;
      case 'o': config.file = text(optarg); break;
      case kForce: config.force = true; break;
      case kDuration: config.seconds = parseTimeout(text(optarg)); break;
      case kPeriod: config.period = parseDuration(text(optarg), "period"); break;
      case kLow: config.low = true; break;
      case ':': throw UsageError{"option '" + refusedOption(args.data()) + "' needs a value"};
      default: throw UsageError{"bad option '" + refusedOption(args.data()) + "' for " + name};
    }
  }
  if (invocation.help) return invocation;

  std::vector<std::string_view> operands;
  for (auto arg = args.begin() + optind; arg != args.end(); ++arg) operands.push_back(text(*arg));
  if (operands.size() < command->leastOperands) throw UsageError{name + ": too few arguments"};
  if (operands.size() > command->mostOperands) throw UsageError{name + ": too many arguments"};
  command->parse(operands, config);
  return invocation;
}

// Keeps descriptors 0, 1 and 2 taken: a file the library opens (a bank, a board's registers)
// would otherwise get the number of a closed standard output and receive what is printed.
// Each is opened the wrong way round, so that using it fails as it would if it were closed.
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

int run(const Invocation& invocation) {
  if (invocation.help) {
    printUsage(stdout, invocation.command);
    return 0;
  }
  if (invocation.version) {
    std::printf("%s (Tarnvel Switchbox) %s\n", kProgram, QUENNET_VERSION);
    return 0;
  }
  try {
    return invocation.command->run(invocation.config);
  } catch (const Failure& failure) {
    say(failure.message);
  } catch (const std::exception& error) {
    say(error.what());
  }
  return kFailed;
}

}  // namespace
}  // namespace quennet::cli

int main(int argc, char** argv) {
  using namespace quennet::cli;
  holdStandardDescriptors();
  Invocation invocation;
  try {
    invocation = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, error.message.c_str(), kProgram);
    return kBadUsage;
  }
  if (invocation.command && invocation.command->main && !invocation.help)
    return invocation.command->main(argc - invocation.first, argv + invocation.first);
  std::setlocale(LC_CTYPE, "");  // names in the user's characters pass unescaped
  // A reader that went away is an output error like any other, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // A command that failed has said why; its output may have failed with it.
  const int status = run(invocation);
  if (std::string fault = outputFault(); status == 0 && !fault.empty()) {
    say(fault);
    return kFailed;
  }
  return status;
}
