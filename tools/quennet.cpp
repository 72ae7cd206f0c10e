// quennet: lists the cards, reads, writes and watches their registers and lines, serves them
// over Modbus TCP, and keeps the bank of simulated cards. The tool links the library's code in
// and never loads libquennet.so.1, so one process holds one copy of the library's state.
//
// Each command is defined in a file of its own, with its options and how it parses them, and
// is one entry of kCommands. This file finds the command and tells what became of it.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "cli.h"
#include "commands.h"

namespace quennet::cli {
namespace {

extern const Command kHelpCommand, kSimCommand;

// In the order of the list of commands.
const Command* const kCommands[] = {&kListCommand,    &kGetCommand,   &kSetCommand,     &kReadCommand,
                                    &kWriteCommand,   &kWatchCommand, &kLinesCommand,   &kMonitorCommand,
                                    &kRecordCommand,  &kPulseCommand, &kServeCommand,   &kSimAddCommand,
                                    &kSimStatsCommand, &kSimResetCommand, &kHelpCommand};

const Command* findCommand(std::string_view name) {
  for (const Command* command : kCommands)
    if (name == command->name) return command;
  return name == "sim" ? &kSimCommand : nullptr;
}

void printCommands(FILE* out) {
  std::fprintf(out, "Usage: %s COMMAND [ARGUMENT...] [OPTION...]\n       %s --version\n\nCommands:\n", kProgram,
               kProgram);
  for (const Command* command : kCommands) std::fprintf(out, "  %-10s  %s\n", command->name, command->summary);
  std::fprintf(out,
               "\n'%s help COMMAND' or '%s COMMAND --help' prints a command's usage and options.\n"
               "\nNumbers are decimal or 0x hex. Registers are 32-bit words at offsets 0 (outputs),\n"
               "4 (inputs), 8, ... 28. The bank of simulated cards is $QUENNET_BANK, else\n"
               "$XDG_RUNTIME_DIR/quennet/bank, else /tmp/quennet-UID/bank. PCI boards come first;\n"
               "their table is $QUENNET_CONFIG, else /etc/quennet/cards.conf. Lines are named in\n"
               "$QUENNET_LABELS, else ~/.config/quennet/labels.conf, else /etc/quennet/labels.conf.\n",
               kProgram, kProgram);
}

int help(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kHelpCommand, args, {});
  if (operands.empty()) {
    printCommands(stdout);
    return 0;
  }
  std::string name;
  for (const std::string_view operand : operands) name += (name.empty() ? "" : " ") + std::string(operand);
  const Command* command = findCommand(name);
  if (!command) throw UsageError{"no command '" + name + "'"};
  char helpOption[] = "--help";
  char* const helpArgs[] = {const_cast<char*>(command->name), helpOption};
  return command->main(Arguments(helpArgs));
}

const Command kHelpCommand{"help", "[COMMAND]", "print the commands, or one command's usage and options",
                    "Prints the list of commands, or the usage and options of COMMAND, as\n"
                    "'quennet COMMAND --help' does.",
                    help};

// "quennet sim" alone or with what is no sim command: its three commands are told.
const Command kSimCommand{"sim", "add|stats|reset [ARGUMENT...]", "the bank of simulated cards",
                   "The bank of simulated cards:\n"
                   "  quennet sim add [--id ID] [--loopback] NAME\n"
                   "                append a simulated card and print its number\n"
                   "  quennet sim stats CARD\n"
                   "                print reads=N writes=N of a simulated card\n"
                   "  quennet sim reset\n"
                   "                remove the bank of simulated cards\n"
                   "'quennet help sim add' tells more.",
                   [](Arguments args) -> int {
                     const std::vector<std::string_view> operands = parseOptions(kSimCommand, args, {});
                     if (operands.empty()) throw UsageError{"sim needs add, stats or reset"};
                     throw UsageError{"no command 'sim " + std::string(operands[0]) + "'"};
                   }};

// Keeps descriptors 0, 1 and 2 taken: a file the library opens (a bank, a board's registers)
// would otherwise get the number of a closed standard output and receive what is printed.
// Each is opened the wrong way round, so that using it fails as it would if it were closed.
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

// Runs the command the arguments name; `command` is set as soon as it is known, so that a
// usage error shows that command's usage.
int dispatch(int argc, char** argv, const Command*& command) {
  static const option kGlobal[] = {{"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};
  bool wantsHelp = false, wantsVersion = false;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+:h", kGlobal, nullptr)) != -1) {
    if (opt == 'h') wantsHelp = true;
    else if (opt == 'V') wantsVersion = true;
    else if (optopt > 0) throw UsageError{std::string("bad option '-") + static_cast<char>(optopt) + "'"};
    else throw UsageError{"bad option '" + std::string(argv[optind - 1]) + "'"};
  }
  if (optind == argc || wantsHelp) {
    if (wantsHelp && optind < argc) return help(Arguments(argv + optind - 1, static_cast<std::size_t>(argc - optind + 1)));
    if (wantsHelp) printCommands(stdout);
    else if (wantsVersion) std::printf("%s (Tarnvel Switchbox) %s\n", kProgram, QUENNET_VERSION);
    else throw UsageError{"no command given"};
    return 0;
  }
  int first = optind;
  std::string name = argv[first];
  if (name == "sim" && first + 1 < argc && findCommand("sim " + std::string(argv[first + 1]))) name += " " + std::string(argv[++first]);
  command = findCommand(name);
  if (!command) throw UsageError{"unknown command '" + name + "'"};
  return command->main(Arguments(argv + first, static_cast<std::size_t>(argc - first)));
}

}  // namespace
}  // namespace quennet::cli

int main(int argc, char** argv) {
  using namespace quennet::cli;
  holdStandardDescriptors();
  // A reader that went away is told by the write that fails, not by a death, for every command.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_CTYPE, "");  // names in the user's characters pass unescaped
  const Command* command = nullptr;
  int status = kFailed;
  try {
    status = dispatch(argc, argv, command);
  } catch (const UsageError& error) {
    std::fflush(stdout);
    if (command)
      std::fprintf(stderr, "%s: %s\n%s\nTry '%s help %s' for more.\n", kProgram, error.what(),
                   usageLine(*command).c_str(), kProgram, command->name);
    else
      std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, error.what(), kProgram);
    return kBadUsage;
  } catch (const HelpShown&) {
    status = 0;
  } catch (const std::exception& error) {  // Failure, and whatever else stopped the command
    say(error.what());
  }
  // A command that failed has said why; its output may have failed with it.
  if (std::string fault = outputFault(); status == 0 && !fault.empty()) {
    say(fault);
    return kFailed;
  }
  return status;
}
