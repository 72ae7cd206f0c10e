// The quennet binary as a user or a script runs it: exit codes, output, and the bank it leaves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "bank_testing.h"
#include "tool_test.h"
#include "device_process.h"
#include "fake_sysfs.h"
#include "raw_device.h"

namespace {

// Starting with no bank file, 'sim add' creates one and prints the new card's index, 0. With
// --loopback, the word written at offset 0 reads back at offset 4. 'sim stats' then reports
// exactly the one read and one write made here, so neither 'sim add' nor 'sim stats' itself is
// counted.
TEST_F(ToolTest, LoopbackCardFromAnEmptyBank) {
  Outcome add = quennet({"sim", "add", "--loopback", "Rig A"});
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(add.out, "0\n");
  EXPECT_EQ(quennet({"write", "0", "0", "0x5"}).exitCode, 0);
  Outcome read = quennet({"read", "0", "4"});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.out, "0x00000005\n");
  Outcome stats = quennet({"sim", "stats", "0"});
  EXPECT_EQ(stats.out, "reads=1 writes=1\n");
}

// Bits 12 to 31 of the output register are written as asked, with a word that they switch
// nothing on this model.
TEST_F(ToolTest, WriteSaysWhenOutputBitsDriveNothing) {
  // Card 0 gets the default model, and card 1 is made with id 0x0A20, so the loop can tell whether
  // the warning depends on the model.
  addCard("Rig A");
  EXPECT_EQ(quennet({"sim", "add", "--id", "0x0A20", "Relay card"}).out, "1\n");
  const std::string warning =
      "quennet: card 0: bits 12 to 31 of the output register drive nothing on this model; outputs 0 to 11 are bits 0 to 11\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Only the first case warns: it is card 0, offset 0, with bit 12 set. 0xFFF stays within bits 0
  // to 11, offset 4 is not the output register, and card 1 is the other model, so those three
  // print nothing on stderr.
  for (const Case& c : {Case{{"write", "0", "0", "0x1000"}, warning}, Case{{"write", "0", "0", "0xFFF"}, ""},
                        Case{{"write", "0", "4", "0x1000"}, ""}, Case{{"write", "1", "0", "0x1000"}, ""}}) {
    const Outcome run = quennet(c.args);
    EXPECT_EQ(run.exitCode, 0) << c.args[3];
    EXPECT_EQ(run.err, c.err) << c.args[1] << " " << c.args[2] << " " << c.args[3];
    // In every case the read returns the value as written: 0x0000 plus 0FFF or 1000. So the
    // warning never masks the word.
    EXPECT_EQ(quennet({"read", c.args[1], c.args[2]}).out, "0x0000" + std::string(c.args[3] == "0xFFF" ? "0FFF" : "1000") + "\n");
  }
}

// A missing bank lists as empty output. It is not an error.
TEST_F(ToolTest, ListsEveryCard) {
  EXPECT_EQ(quennet({"list"}).out, "") << "no bank is no cards";
  EXPECT_EQ(quennet({"sim", "add", "Rig A"}).out, "0\n");
  EXPECT_EQ(quennet({"sim", "add", "--id", "0x0A20", "Relay card"}).out, "1\n");
  // --id may come after the name and may be decimal: 4032 is 15*256 + 12*16 = 0xFC0, so card 2
  // lists as 0x0FC0.
  EXPECT_EQ(quennet({"sim", "add", "Rig C", "--id", "4032"}).out, "2\n");
  Outcome list = quennet({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out,
            "0  0x0FC0  simulated  Rig A\n"
            "1  0x0A20  simulated  Relay card\n"
            "2  0x0FC0  simulated  Rig C\n");
}

// A bank whose last records a full file system left as a hole: the list shows the cards it
// can read, names those it cannot, and fails.
TEST_F(ToolTest, ListNamesTheCardsItCannotRead) {
  // bankWithAHole returns the first index whose record is lost. The expected stdout is built from
  // that index, while the stderr text names cards 13 and 14 literally, so the helper and this
  // message must agree.
  const int32_t firstLost = bankWithAHole(bank_, 15);
  Outcome list = quennet({"list"});
  // Readable cards still reach stdout, but the command exits 1 because some cards are missing.
  EXPECT_EQ(list.exitCode, 1);
  std::string expected;
  for (int32_t card = 0; card < firstLost; ++card)
    expected += std::to_string(card) + "  0x0FC0  simulated  Rig " + std::to_string(card) + "\n";
  EXPECT_EQ(list.out, expected);
  EXPECT_EQ(list.err, "quennet: " + bank_ +
                          ": cards 13 and 14 cannot be read: their records lie in a hole of the file, as a full file "
                          "system leaves it\n");
}

// A name is kept as given and listed escaped, as ls -b shows a file name: it can neither
// forge a line nor send the terminal a command.
TEST_F(ToolTest, ListEscapesNames) {
  // Each pair is the name as stored and the name as listed. Controls become C-style escapes such
  // as \n, \t and \a, or three-digit octal such as \033 for ESC. A backslash is doubled, and valid
  // UTF-8 letters pass through. The C1 control U+009B is the two bytes 302 and 233 in octal. Octal
  // escapes are always three digits, so "\2332J" reads as \233 followed by "2J".
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Rig\n1  0x0FC0  simulated  Forged", "Rig\\n1  0x0FC0  simulated  Forged"},
      {"\x1b]0;title\a\x1b[2J", "\\033]0;title\\a\\033[2J"},
      {"tab\tand\\backslash", "tab\\tand\\\\backslash"},
      {"Pr\u00fcfstand \u00e9t\u00e9", "Pr\u00fcfstand \u00e9t\u00e9"},
      {"csi\u009b2J", "csi\\302\\2332J"},  // a control character beyond ASCII
      {"bad\xff\xc3", "bad\\377\\303"},    // bytes that are no UTF-8
      {"del\x7f", "del\\177"},
  };
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // ASSERT stops the test at the first refused name, since later indexes in the expected list
    // would no longer match.
    ASSERT_EQ(quennet({"sim", "add", names[i].first}).exitCode, 0);
    expected += std::to_string(i) + "  0x0FC0  simulated  " + names[i].second + "\n";
  }
  Outcome list = quennet({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out, expected);

  // Opens the bank through the library, not the tool, to see that the bytes were stored unescaped.
  const auto opened = quennet::Bank::open(bank_);
  ASSERT_TRUE(opened && *opened);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ((*opened)->card(static_cast<int32_t>(i)).name, names[i].first) << "the bank keeps the bytes";

  // The tool runs under the C locale from here on. There, ü (bytes C3 BC) is no longer a letter,
  // so card 3 lists as \303\274.
  setenv("LC_ALL", "C", 1);
  EXPECT_NE(quennet({"list"}).out.find("3  0x0FC0  simulated  Pr\\303\\274fstand"), std::string::npos)
      << "outside UTF-8, letters beyond ASCII are bytes, escaped as ls escapes them";
}

// 28 and 0x1C name the same offset. 4294967295 is 0xFFFFFFFF, the largest 32-bit value.
TEST_F(ToolTest, WritesAndReadsWholeWords) {
  addCard("Rig A");
  EXPECT_EQ(quennet({"write", "0", "28", "4294967295"}).exitCode, 0);
  EXPECT_EQ(quennet({"read", "0", "0x1C"}).out, "0xFFFFFFFF\n");
  // An uppercase 0X prefix, leading zeros and lowercase digits are all accepted. Output is always
  // 0x plus eight uppercase hex digits.
  EXPECT_EQ(quennet({"write", "0", "0", "0X00abc"}).exitCode, 0);
  EXPECT_EQ(quennet({"read", "0", "0"}).out, "0x00000ABC\n");
  EXPECT_EQ(quennet({"read", "0", "4"}).out, "0x00000000\n") << "a plain card has no loopback";
}

TEST_F(ToolTest, MissingCardFails) {
  // The count in the message uses the singular for 1: "(1 card)" against "(0 cards)" and "(3
  // cards)".
  EXPECT_EQ(quennet({"read", "0", "4"}).err, "quennet: no card 0 (0 cards)\n");
  addCard("Rig A");
  EXPECT_EQ(quennet({"read", "1", "4"}).err, "quennet: no card 1 (1 card)\n");
  addCard("Rig B");
  addCard("Rig C");
  const std::string before = readBankFile();
  // 2147483647 is the largest card number the parser takes, so 'sim stats' gets past argument
  // checks and fails as a missing card rather than as a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", "5", "0"}, {"write", "3", "0", "1"}, {"watch", "3"},
        {"sim", "stats", "2147483647"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    // 'sim stats' takes the card as its third word; read, write and watch take it as their second.
    EXPECT_EQ(run.err, "quennet: no card " + args[args[0] == "sim" ? 2 : 1] + " (3 cards)\n");
  }
  // The bank file is byte-for-byte unchanged, even after the refused write.
  EXPECT_EQ(readBankFile(), before);
}

// Parameterised by a whole argument vector, each of which must be refused as a usage error.
class ToolUsageTest : public ToolTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ToolUsageTest, IsRefusedAndChangesNothing) {
  addCard("Rig A");
  const std::string before = readBankFile();
  Outcome run = quennet(GetParam());
  // Exit code 2 marks a usage error, set apart from exit 1 for a run that failed.
  EXPECT_EQ(run.exitCode, 2);
  // One line that says what is wrong, then the command's usage and where to look, as the GNU
  // tools do; without a command, only where to look.
  const std::regex message(
      R"(quennet: [^\n]+\n(Try 'quennet --help'\.|Usage: quennet [^\n]+\nTry 'quennet help [a-z ]+' for more\.)\n)");
  // regex_match must cover all of stderr, so any extra line fails the test.
  EXPECT_TRUE(std::regex_match(run.err, message)) << run.err;
  EXPECT_EQ(run.out, "");
  // A refused command must not even create or rewrite the bank.
  EXPECT_EQ(readBankFile(), before);
}

using Args = std::vector<std::string>;
// Each vector breaks one rule. 0x80000000 is one past the largest card number. Offsets must be 0
// to 28 in steps of 4, so 3, 32 and 0xFFFFFFFC fail. 0x100000000 is one past 32 bits. A leading
// space or sign, trailing letters, an empty string and a bare 0x are refused. A name of 256 x's is
// one byte over the limit. --version is taken only before a command.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolUsageTest,
    ::testing::Values(
        Args{}, Args{"bogus"}, Args{"--bogus"}, Args{"sim"}, Args{"sim", "bogus"},
        Args{"list", "extra"}, Args{"sim", "reset", "extra"}, Args{"read", "0"},
        Args{"read", "0", "4", "5"}, Args{"read", "12abc", "4"}, Args{"read", "", "4"},
        Args{"read", "0x80000000", "4"}, Args{"read", "-1", "4"}, Args{"read", "0x", "4"},
        Args{"read", "0", "3"}, Args{"read", "0", "32"}, Args{"read", "0", "0xFFFFFFFC"},
        Args{"write", "0", "1", "5"}, Args{"write", "0", "0"}, Args{"write", "0", "0", "-1"},
        Args{"write", "0", "0", "0x100000000"}, Args{"write", "0", "0", "12abc"},
        Args{"write", "0", "0", ""}, Args{"write", "0", "0", " 5"}, Args{"write", "0", "0", "+5"},
        Args{"watch"}, Args{"watch", "0", "6"}, Args{"watch", "0", "--count"},
        Args{"watch", "0", "--count", "x"}, Args{"watch", "0", "--timeout", "-1"},
        Args{"read", "--loopback", "0", "4"}, Args{"sim", "add"}, Args{"sim", "add", "A", "B"},
        Args{"sim", "add", std::string(256, 'x')}, Args{"sim", "add", "--id", "0x100000000", "X"},
        Args{"sim", "stats"}, Args{"sim", "add", ""}, Args{"read", "--count", "5", "0", "0"},
        Args{"-xh", "list"}, Args{"list", "--version"}));

// Pairs an argument vector with the first stderr line expected for it.
struct UsageMessage {
  Args args;
  std::string message;  // after "quennet: "
};

// Lets gtest show the arguments themselves when a parameter fails.
void PrintTo(const UsageMessage& usage, std::ostream* out) { *out << ::testing::PrintToString(usage.args); }

class ToolUsageMessageTest : public ToolTest, public ::testing::WithParamInterface<UsageMessage> {};

TEST_P(ToolUsageMessageTest, SaysWhatIsWrong) {
  Outcome run = quennet(GetParam().args);
  EXPECT_EQ(run.exitCode, 2);
  // Only the first line is checked. The usage lines that follow are covered by ToolUsageTest.
  EXPECT_TRUE(run.err.starts_with("quennet: " + GetParam().message + "\n")) << run.err;
}

// After "--", "-1" is taken as the card number and fails its range check rather than being read as
// an option. In "-xh", the bad -x is reported before -h could ask for help.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolUsageMessageTest,
    ::testing::Values(
        UsageMessage{{"read", "-1", "4"}, "'-1' is not a valid card number (0 to 2147483647)"},
        UsageMessage{{"watch", "4", "-12"}, "'-12' is not a valid offset (0, 4, 8, ... 28)"},
        UsageMessage{{"write", "0", "0", "-1"}, "'-1' is not a valid value (0 to 0xFFFFFFFF)"},
        UsageMessage{{"read", "--", "-1", "4"}, "'-1' is not a valid card number (0 to 2147483647)"},
        UsageMessage{{"watch", "0", "--count", "-3"}, "'-3' is not a valid count (0 or more)"},
        UsageMessage{{"sim", "add", "--id", "-1", "X"}, "'-1' is not a valid device id (0 to 0xFFFFFFFF)"},
        UsageMessage{{"read", "0", "3"}, "'3' is not a valid offset (0, 4, 8, ... 28)"},
        UsageMessage{{"read", "--count", "5", "0", "0"}, "bad option '--count' for read"},
        UsageMessage{{"-xh", "list"}, "bad option '-x'"},
        UsageMessage{{"list", "-hq"}, "bad option '-q' for list"},
        UsageMessage{{"watch", "0", "--count"}, "option '--count' needs a value"},
        UsageMessage{{"sim", "add", ""}, "a card needs a name"},
        UsageMessage{{"sim", "add", [] {
                        std::string name;
                        // é is two bytes in UTF-8, so 128 of them make 256 bytes. That is one over
                        // the limit with only 128 characters, which shows the limit counts bytes.
                        for (int i = 0; i < 128; ++i) name += "\u00e9";
                        return name;
                      }()},
                     "name of 256 bytes is too long (at most 255 bytes)"}));

TEST_F(ToolTest, HelpGoesToStdout) {
  // Help can be asked for before or after a command, with help, --help or -h, even after
  // positional words as in 'monitor 0 -h'. It always goes to stdout, exits 0 and leaves stderr
  // empty.
  for (const Args& args : {Args{"--help"}, Args{"help"}, Args{"read", "--help"}, Args{"sim", "--help"},
                           Args{"sim", "add", "--help"}, Args{"help", "sim", "add"}, Args{"serve", "--help"},
                           Args{"monitor", "0", "-h"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.starts_with("Usage:")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // 'read --help' must not contain the text 'sim add'.
  EXPECT_EQ(quennet({"read", "--help"}).out.find("sim add"), std::string::npos)
      << "a command's help shows that command only";
}

// quennet help COMMAND, quennet COMMAND --help and a usage error of the command all show that
// command's usage, and only its; quennet --help lists every command with one line each.
TEST_F(ToolTest, EachCommandHasItsOwnUsage) {
  // Each command's name and the synopsis that follows it on the Usage line. The name may be two
  // words, as in 'sim add'.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"list", ""}, {"get", " CARD [LINE...] [OPTION...]"}, {"set", " CARD LINE=VALUE..."},
      {"watch", " CARD [OFFSET] [OPTION...]"}, {"monitor", " CARD [LINE...] [OPTION...]"},
      {"record", " CARD [LINE...] -o FILE [OPTION...]"}, {"pulse", " CARD OUTPUT WIDTH [OPTION...]"},
      {"serve", " [OPTION...]"}, {"sim add", " [--id ID] [--loopback] NAME"}, {"help", " [COMMAND]"}};
  const std::string list = quennet({"--help"}).out;
  for (const auto& [name, synopsis] : commands) {
    SCOPED_TRACE(name);
    const std::string usage = "Usage: quennet " + name + synopsis + "\n";
    Args words;
    // Splits the name on spaces. The guard on the extraction keeps the last, failed read from
    // adding an empty word.
    for (std::istringstream in(name); in;) {
      std::string word;
      if (in >> word) words.push_back(word);
    }
    // From the same words it builds 'help NAME', 'NAME --help' and 'NAME --bogus'.
    Args help{"help"}, dashed = words, bad = words;
    help.insert(help.end(), words.begin(), words.end());
    dashed.push_back("--help");
    bad.push_back("--bogus");
    EXPECT_TRUE(quennet(help).out.starts_with(usage)) << quennet(help).out;
    // Both ways of asking give the same help text.
    EXPECT_EQ(quennet(dashed).out, quennet(help).out);
    const Outcome wrong = quennet(bad);
    EXPECT_EQ(wrong.exitCode, 2);
    // A usage error gives three lines: what is wrong, the command's Usage line, and where to read
    // more.
    EXPECT_EQ(wrong.err, "quennet: bad option '--bogus' for " + name + "\n" + usage + "Try 'quennet help " + name +
                             "' for more.\n");
    // In the --help overview, each command sits on its own line, indented two spaces, followed by
    // spaces and a description starting with a lowercase letter.
    EXPECT_TRUE(std::regex_search(list, std::regex("\n  " + name + " +[a-z]"))) << list;
  }
  EXPECT_EQ(quennet({"help", "bogus"}).exitCode, 2);
  // Help for monitor must not include another command's Usage line.
  EXPECT_EQ(quennet({"help", "monitor"}).out.find("Usage: quennet record"), std::string::npos);
}

TEST_F(ToolTest, VersionIsTheProjects) {
  Outcome run = quennet({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  // PROJECT_VERSION is a build-time macro joined to the literal, so the printed version must match
  // the build's.
  EXPECT_EQ(run.out, "quennet (Tarnvel Switchbox) " PROJECT_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

// Output that does not arrive fails the command, whatever was done before it.
struct LostOutput {
  // Also used as the test's name.
  const char* name;
  const char* out;  // stdout opened on this file; nullptr: closed
  std::string error;
};

void PrintTo(const LostOutput& output, std::ostream* out) { *out << output.name; }

class ToolLostOutputTest : public ToolTest, public ::testing::WithParamInterface<LostOutput> {};

// Every command that prints must exit 1 and name the write error, even for --help and --version.
TEST_P(ToolLostOutputTest, FailsWithAMessage) {
  addCard("Rig A");
  const std::string error = "cannot write to standard output: " + GetParam().error + "\n";
  for (const Args& args : {Args{"list"}, Args{"read", "0", "0"}, Args{"sim", "stats", "0"},
                           Args{"watch", "0", "--timeout", "5"}, Args{"--help"}, Args{"--version"}}) {
    Outcome run = quennet(args, GetParam().out);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, "quennet: " + error) << args[0];
  }
  Outcome add = quennet({"sim", "add", "Rig B"}, GetParam().out);
  EXPECT_EQ(add.exitCode, 1);
  // The card is added before output fails, and the message says both.
  EXPECT_EQ(add.err, "quennet: card 1 added, but " + error);
  Outcome quiet = quennet({"write", "0", "0", "1"}, GetParam().out);
  // write prints nothing on success, so a full or closed stdout is never touched.
  EXPECT_EQ(quiet.exitCode, 0) << "a command that prints nothing loses nothing";
}

// /dev/full fails every write with ENOSPC. A closed fd 1 fails with EBADF.
INSTANTIATE_TEST_SUITE_P(Outputs, ToolLostOutputTest,
                         ::testing::Values(LostOutput{"Full", "/dev/full", "No space left on device"},
                                           LostOutput{"Closed", nullptr, "Bad file descriptor"}),
                         [](const auto& test) { return test.param.name; });

// A reader that goes away is the normal end of a pipeline (watch | head -1): no message.
TEST_F(ToolTest, WatchEndsQuietlyWhenItsReaderGoes) {
  addCard("Rig A");
  int pipeEnds[2];
  // O_CLOEXEC keeps the tool from inheriting either pipe end. The test's read end is then the only
  // one, so closing it below leaves the tool writing to a pipe with no reader.
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  // start takes stdout as a path to open. Opening a pipe through /proc/self/fd gives another
  // handle on the same pipe.
  const std::string writeEnd = "/proc/self/fd/" + std::to_string(pipeEnds[1]);
  const pid_t watch = start({"watch", "0", "--timeout", "20"}, writeEnd.c_str());
  // The test drops its own write end, leaving the tool's handle as the only writer.
  close(pipeEnds[1]);
  char line[64];
  // Waits for the first word, so watch is running before its reader goes.
  ASSERT_GT(read(pipeEnds[0], line, sizeof line), 0) << "the first word";
  close(pipeEnds[0]);
  const auto closed = std::chrono::steady_clock::now();
  Outcome run = finish(watch);  // no change on the card: only the closed pipe ends it
  // Ending well under the 20 s timeout shows it was the closed pipe, not the timeout, that ended
  // watch.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(10));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
}

// Parameterised by the damaged banks from badBanks(). Each one carries how to make it, the fault
// text, and whether reset may remove it.
class ToolBadBankTest : public ToolTest, public ::testing::WithParamInterface<BadBank> {};

TEST_P(ToolBadBankTest, NamesTheFileAndTheFault) {
  GetParam().make(bank_);
  const std::string before = readBankFile();
  const std::string message = "quennet: " + bank_ + ": " + GetParam().fault + "\n";
  // sim add is among these: a damaged bank is never appended to or rebuilt.
  for (const Args& args : {Args{"list"}, Args{"read", "0", "4"}, Args{"write", "0", "0", "1"},
                           Args{"sim", "add", "X"}, Args{"sim", "stats", "0"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, message) << args[0];
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(readBankFile(), before);

  // Reset removes a bank damaged inside, and leaves a file that is not a bank as it is.
  Outcome reset = quennet({"sim", "reset"});
  if (GetParam().removable) {
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_FALSE(std::filesystem::exists(bank_));
  } else {
    EXPECT_EQ(reset.exitCode, 1);
    EXPECT_EQ(reset.err, "quennet: " + bank_ + ": " + GetParam().fault + "; left as it is\n");
    EXPECT_EQ(readBankFile(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Banks, ToolBadBankTest, ::testing::ValuesIn(badBanks()),
                         [](const auto& test) { return test.param.name; });

// Without QUENNET_BANK, the tool keeps its bank at XDG_RUNTIME_DIR/quennet/bank.
TEST_F(ToolTest, MakesAPrivateBankInTheRuntimeFolder) {
  const std::string runtime = folder_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  unsetenv("QUENNET_BANK");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // With umask 0, any mode narrower than 0777 or 0666 must come from the tool itself. The test's
  // umask is restored right after.
  const mode_t umaskBefore = umask(0);
  Outcome add = quennet({"sim", "add", "Rig A"});
  umask(umaskBefore);
  ASSERT_EQ(add.exitCode, 0) << add.err;

  struct stat st;
  ASSERT_EQ(stat((runtime + "/quennet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((runtime + "/quennet/bank").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(quennet({"list"}).out, "0  0x0FC0  simulated  Rig A\n");
  // Nothing but the bank is left in the folder: the temporary file was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime + "/quennet"), {}), 1);
}

// Whoever made the folder could swap the bank: a folder that is not private and ours is
// used neither for reading nor for writing, wherever XDG_RUNTIME_DIR points.
struct UnsafeFolder {
  // Also used as the test's name.
  const char* name;
  std::function<void(const std::string& folder)> spoil;
  // When this text ends in "chmod 700 ", the folder's path is appended to complete the command
  // (see the message built in the test).
  std::string fault;  // after the folder's path
};

void PrintTo(const UnsafeFolder& folder, std::ostream* out) { *out << folder.name; }

class ToolUnsafeFolderTest : public ToolTest, public ::testing::WithParamInterface<UnsafeFolder> {};

TEST_P(ToolUnsafeFolderTest, IsNotUsed) {
  // chown to another user needs root. Other users skip this case.
  if (std::string(GetParam().name) == "OtherOwner" && geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string folder = folder_ + "/run/quennet";
  // The parent is 0755, so only the quennet folder below it is what each case spoils.
  ASSERT_EQ(mkdir((folder_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Puts a one-card bank in the folder before it is spoiled. Afterwards the test checks that the
  // tool neither read it, grew it nor removed it.
  ASSERT_EQ(quennet::addCard(folder + "/bank", quennet::kDefaultDeviceId, 0, "Theirs").fault(), "");
  GetParam().spoil(folder);
  unsetenv("QUENNET_BANK");
  setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
  const std::string fault = GetParam().fault;
  // For OpenToOthers this reads "quennet: FOLDER: open to other users (mode 0777); chmod 700
  // FOLDER".
  const std::string message = "quennet: " + folder + ": " + fault + (fault.ends_with("chmod 700 ") ? folder : "") + "\n";

  // Reading, adding and resetting are refused alike, with the same message and empty stdout.
  for (const Args& args : {Args{"list"}, Args{"read", "0", "4"}, Args{"sim", "add", "Mine"}, Args{"sim", "reset"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, message) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
  const auto theirs = quennet::Bank::open(folder + "/bank");
  ASSERT_TRUE(theirs && *theirs) << "sim reset left it alone";
  // Still exactly one card, so 'sim add Mine' did not reach it.
  EXPECT_EQ((*theirs)->count(), 1) << "sim add wrote nothing to it";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ToolUnsafeFolderTest,
    ::testing::Values(
        UnsafeFolder{"OpenToOthers", [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); },
                     "open to other users (mode 0777); chmod 700 "},
        UnsafeFolder{"GroupCanRead", [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0740), 0); },
                     "open to other users (mode 0740); chmod 700 "},
        UnsafeFolder{"OtherOwner",
                     [](const std::string& folder) { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); },
                     "owned by uid 65534, not by us"},
        UnsafeFolder{"Link",
                     [](const std::string& folder) {
                       // The real folder, still 0700 and ours, is moved aside. A symlink takes its
                       // place, so the only thing wrong is that the path is a link.
                       ASSERT_EQ(rename(folder.c_str(), (folder + ".real").c_str()), 0);
                       ASSERT_EQ(symlink((folder + ".real").c_str(), folder.c_str()), 0);
                     },
                     "not a folder"}),
    [](const auto& test) { return test.param.name; });

// After reset, list prints nothing, a second reset on the missing bank succeeds, and card numbers
// start again at 0.
TEST_F(ToolTest, ResetRemovesTheBank) {
  addCard("Rig A");
  EXPECT_EQ(quennet({"sim", "reset"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(bank_));
  EXPECT_EQ(quennet({"list"}).out, "");
  EXPECT_EQ(quennet({"sim", "reset"}).exitCode, 0) << "no bank is already reset";
  EXPECT_EQ(quennet({"sim", "add", "Rig B"}).out, "0\n");
}

// Whatever QUENNET_BANK names, reset removes nothing but a bank: run as root with
// QUENNET_BANK=/dev/null it once removed the machine's /dev/null.
TEST_F(ToolTest, ResetLeavesWhatIsNotABank) {
  // Each thing is made at QUENNET_BANK's path, together with the start of the fault text reset
  // must give for it.
  struct Thing {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* fault;
  };
  const std::vector<Thing> things = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "not a regular file"},
      {"device",
       [](const std::string& path) {
         // Making a character device needs root. Without it a fifo is made, which gets the same
         // fault text.
         if (geteuid() == 0) ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // as /dev/null
         else ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"link to a bank",
       [this](const std::string& path) {
         // The link points at a real, valid bank. Reset must refuse the link rather than follow it
         // to the target.
         addCard("Rig A");
         ASSERT_EQ(symlink(bank_.c_str(), path.c_str()), 0);
       },
       "not a regular file"},
      {"text", [](const std::string& path) { std::ofstream(path) << "my notes\n"; }, "9 bytes; a bank has "},
  };
  for (const Thing& thing : things) {
    const std::string path = folder_ + "/thing";
    thing.make(path);
    struct stat before;
    // lstat describes the path itself, not what a link points to.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    setenv("QUENNET_BANK", path.c_str(), 1);
    Outcome reset = quennet({"sim", "reset"});
    EXPECT_EQ(reset.exitCode, 1) << thing.name;
    EXPECT_TRUE(reset.err.starts_with("quennet: " + path + ": not a bank of simulated cards (" + thing.fault))
        << thing.name << ": " << reset.err;
    EXPECT_TRUE(reset.err.ends_with("; left as it is\n")) << reset.err;
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << thing.name << " was removed";
    // The same inode shows the thing was neither removed nor removed and recreated.
    EXPECT_EQ(after.st_ino, before.st_ino) << thing.name;
    // Clears the path so the next thing can be made there.
    std::filesystem::remove(path);
  }
  // The bank the link pointed at still has its full size, so reset did not truncate it through the
  // link.
  EXPECT_EQ(readBankFile().size(), sizeof(quennet::BankFile)) << "the linked bank is still there";
}

// 'sim add' racing 'sim reset' makes the bank again rather than fail or add to a removed one.
TEST_F(ToolTest, AddRacingResetAlwaysAdds) {
  // The other thread removes the bank over and over while the tool adds. removeBank must report no
  // fault even when the bank is already gone.
  std::atomic<bool> adding{true};
  std::thread resetting([&] {
    while (adding) {
      EXPECT_EQ(quennet::removeBank(bank_).fault(), "");
    }
  });
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    Outcome add = quennet({"sim", "add", "Rig " + std::to_string(i)});
    if (add.exitCode != 0) ++failures;
    // Stderr must stay empty too: an add must not fail and then retry with a message.
    EXPECT_EQ(add.err, "") << i;
  }
  // Stops the removing thread only after all 100 adds have run.
  adding = false;
  resetting.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(ToolTest, WatchPrintsTheWordThenEachChange) {
  // Loopback makes the output register visible in the word that watch shows.
  addCard("Rig A", quennet::kLoopback);
  // "20s" shows the timeout accepts a unit. --utc makes each line end in Z. The test expects three
  // words: the first word and two changes.
  const pid_t watch = start({"watch", "0", "-n", "2", "--timeout", "20s", "--utc"});
  // Waits for the first line before each change, so watch sees each change as its own word rather
  // than both at once.
  ASSERT_TRUE(waitForLines(outPath(), 1));
  const auto opened = quennet::Bank::open(bank_);
  ASSERT_TRUE(opened && *opened);
  quennet::writeRegister((*opened)->card(0), quennet::kInputOffset, 0x100);
  ASSERT_TRUE(waitForLines(outPath(), 2));
  // 0x3 written to the outputs shows through loopback in the low bits: 0x100 | 0x3 = 0x103.
  quennet::writeRegister((*opened)->card(0), quennet::kOutputOffset, 0x3);  // seen through loopback
  Outcome run = finish(watch);

  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A line is an ISO 8601 UTC time with microseconds, two spaces, then the word as eight uppercase
  // hex digits.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z)  (0x[0-9A-F]{8}))");
  std::istringstream lines(run.out);
  std::vector<std::string> words;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    words.push_back(match[2]);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"0x00000000", "0x00000100", "0x00000103"}));
}

TEST_F(ToolTest, WatchStopsAtItsTimeout) {
  addCard("Rig A");
  // Offset 0 is given explicitly, and the timeout may be fractional. With no change in 0.2 s there
  // is exactly one line, the first word.
  Outcome run = quennet({"watch", "0", "0", "--timeout", "0.2"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.out.ends_with("  0x00000000\n")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

// Whatever happens to the bank under it, watch ends with a message and exit 1, never a signal,
// and follows no other card.
TEST_F(ToolTest, WatchSaysWhenItsCardIsGone) {
  // Two ways the card can go: the bank is cut to nothing, or it is removed and a new bank is made
  // at the same path whose card 0 is another card.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ends = {
      {"emptied", [](const std::string& bank) { ASSERT_EQ(truncate(bank.c_str(), 0), 0); }},
      {"replaced", [this](const std::string& bank) {
         ASSERT_EQ(unlink(bank.c_str()), 0);
         addCard("Other model", 0, 0x1234);
       }}};
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    // Starts each case from a fresh bank. The first unlink may find no file, which is ignored.
    unlink(bank_.c_str());
    addCard("Rig A");
    const pid_t watch = start({"watch", "0", "4", "--timeout", "20"});
    ASSERT_TRUE(waitForLines(outPath(), 1));
    end(bank_);
    const Outcome run = finish(watch);
    EXPECT_EQ(run.exitCode, 1);
    // Both ways end the same: exit 1 and this line. watch does not go on reading the replacement
    // card 0.
    EXPECT_EQ(run.err, "quennet: card 0 (simulated): no longer in the bank\n");
    // Only the first word was printed: nothing is shown for the emptied or the new card.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
}

// A board table with a bad line, a board that works, one that cannot be opened, and a
// simulated card after them.
class ToolBoardTest : public ToolTest {
 protected:
  // The fake sysfs lives in the test folder, and use() makes the tool read its boards there.
  void SetUp() override {
    ToolTest::SetUp();
    sysfs_.emplace(folder_);
    sysfs_->use();
    sysfs_->writeTable("# vendor:device bar id name\n1a2b:0fc0 x 0x0FC0 Broken\n"
                       "1a2b:0fc0 2+0x10 0x0FC0 Isolated DIO 12/12\n");
    sysfs_->addDevice("0000:01:00.0", 0x1a2b, 0x0fc0, {{2, 64, kIoBar}});
    sysfs_->addDevice("0000:02:00.0", 0x1a2b, 0x0fc0, {{2, 64, kMemoryBar}});
    // The second board is listed but its resource file is gone, so opening it fails with ENOENT.
    std::filesystem::remove(sysfs_->resourceFile("0000:02:00.0", 2));
  }

  // The error for card 1, which is the second board because boards are numbered before simulated
  // cards.
  std::string unopenable() const {
    return "quennet: card 1 (pci 0000:02:00.0): cannot open " +
           sysfs_->resourceFile("0000:02:00.0", 2) + ": No such file or directory\n";
  }

  // An optional, so it can be built in SetUp once folder_ exists.
  std::optional<FakeSysfs> sysfs_;
};

TEST_F(ToolBoardTest, ListMarksEachCardAndTellsWhatIsWrong) {
  Outcome add = quennet({"sim", "add", "Rig A"});
  // The two boards take 0 and 1, so the simulated card is 2.
  EXPECT_EQ(add.out, "2\n") << "boards come first";
  Outcome list = quennet({"list"});
  // Exit 0 even with a bad table line and an unopenable board: both are reported on stderr, but
  // every card is still listed. Compare an unreadable table, which fails.
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out,
            "0  0x0FC0  pci 0000:01:00.0  Isolated DIO 12/12 0000:01:00.0\n"
            "1  0x0FC0  pci 0000:02:00.0  Isolated DIO 12/12 0000:02:00.0\n"
            "2  0x0FC0  simulated  Rig A\n");
  EXPECT_EQ(list.err, "quennet: " + sysfs_->table() + ":2: bad BAR 'x' (0 to 5)\n" + unopenable());
}

TEST_F(ToolBoardTest, ReadsAndWritesABoard) {
  EXPECT_EQ(quennet({"write", "0", "4", "0xABC"}).exitCode, 0);
  // Offset 4 of the card is 0x10 + 4 in BAR 2: the block's base from the table line plus the
  // register offset.
  EXPECT_EQ(sysfs_->wordAt("0000:01:00.0", 2, 0x10 + 4), 0xABCu);
  sysfs_->putWord("0000:01:00.0", 2, 0x10 + 28, 0x80000001);
  // All 32 bits, top bit included, come back as written.
  EXPECT_EQ(quennet({"read", "0", "28"}).out, "0x80000001\n");

  // Every command on the unopenable board fails with the same message and prints nothing.
  for (const Args& args : {Args{"read", "1", "4"}, Args{"write", "1", "0", "1"}, Args{"watch", "1"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, unopenable()) << args[0];
    EXPECT_EQ(run.out, "");
  }
  Outcome stats = quennet({"sim", "stats", "0"});
  // sim stats only works on simulated cards. A board is refused by name.
  EXPECT_EQ(stats.err, "quennet: card 0 is not simulated\n");
}

// A new file descriptor takes the lowest free number. With fd 1 closed, that can be the register
// file, and printing the read's result would then land on the board's registers.
TEST_F(ToolBoardTest, ClosedOutputIsNoBoardRegister) {
  // The board's register file must not take the number of the closed standard output.
  const std::string before = sysfs_->contents("0000:01:00.0", 2);
  Outcome run = quennet({"read", "0", "4"}, nullptr);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: cannot write to standard output: Bad file descriptor\n");
  EXPECT_EQ(sysfs_->contents("0000:01:00.0", 2), before);
}

// A table that cannot be read: no board is listed, the simulated cards are, and the list
// fails, as a table that is not there would make cards missing. Nothing may block or grow.
struct UnreadableTable {
  // Also used as the test's name.
  const char* name;
  std::function<std::string(const std::string& folder)> make;  // returns the table's path
  std::string error;                                             // after the path
};

void PrintTo(const UnreadableTable& table, std::ostream* out) { *out << table.name; }

class ToolUnreadableTableTest : public ToolTest, public ::testing::WithParamInterface<UnreadableTable> {};

// QUENNET_CONFIG points the tool at the table under test. The simulated card added here must still
// list.
TEST_P(ToolUnreadableTableTest, ListsWhatItCanAndFails) {
  const std::string table = GetParam().make(folder_);
  setenv("QUENNET_CONFIG", table.c_str(), 1);
  addCard("Rig A");
  const std::string message = "quennet: " + table + ": " + GetParam().error + "\n";
  Outcome list = quennet({"list"});
  EXPECT_EQ(list.exitCode, 1);
  EXPECT_EQ(list.out, "0  0x0FC0  simulated  Rig A\n");
  EXPECT_EQ(list.err, message);
  Outcome read = quennet({"read", "0", "4"});
  // Unreadable boards could come before the simulated ones, so index 0 cannot be taken to mean
  // this card, and read refuses too.
  EXPECT_EQ(read.exitCode, 1) << "the numbers may have moved";
  EXPECT_EQ(read.err, message);
}

// A fifo would block on open with no writer, and /dev/zero never ends. Both are refused as not
// regular files before they are read.
INSTANTIATE_TEST_SUITE_P(
    Tables, ToolUnreadableTableTest,
    ::testing::Values(
        UnreadableTable{"Missing", [](const std::string& folder) { return folder + "/missing.conf"; },
                        "No such file or directory"},
        UnreadableTable{"Folder", [](const std::string& folder) { return folder; }, "not a regular file"},
        UnreadableTable{"Fifo",
                        [](const std::string& folder) {
                          const std::string fifo = folder + "/fifo.conf";
                          EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                          return fifo;
                        },
                        "not a regular file"},
        UnreadableTable{"EndlessDevice", [](const std::string&) { return std::string("/dev/zero"); },
                        "not a regular file"},
        UnreadableTable{"TooLong",
                        [](const std::string& folder) {
                          // 64 * 1024 = 65536 '#' bytes plus a newline make 65537 bytes, one past
                          // the limit.
                          const std::string big = folder + "/big.conf";
                          std::ofstream(big) << std::string(64 * 1024, '#');
                          std::ofstream(big, std::ios::app) << "\n";
                          return big;
                        },
                        "longer than 65536 bytes, too long for a board table"}),
    [](const auto& test) { return test.param.name; });

// Remote cards: one on a pymodbus device, one whose device is not there, between them a bad
// line, and a simulated card after them.
TEST_F(ToolTest, ListsReadsAndWritesRemoteCards) {
  DeviceProcess device;
  // A Modbus device serving unit 3, whose discrete inputs hold 0x805.
  ASSERT_TRUE(device.start({.unit = 3, .inputs = 0x805}));
  const std::string up = "127.0.0.1:" + std::to_string(device.port()) + "/3";
  // Nothing listens on this port, so connecting is refused.
  const std::string away = "127.0.0.1:" + std::to_string(unusedPort()) + "/1";
  FakeSysfs sysfs(folder_);
  sysfs.use();
  sysfs.writeTable("# modbus:host[:port]  unit[@di,coil]  id  name\n"
                   "modbus:" + up.substr(0, up.find('/')) + "  3  0x0FC0  Rig 7\n"
                   "modbus:fd00::7  1  0x0FC0  Rig 8\n"
                   "modbus:" + away.substr(0, away.find('/')) + "  1  0x0A20  Rig 9\n");
  EXPECT_EQ(quennet({"sim", "add", "Rig A"}).out, "2\n") << "remote cards come before simulated ones";

  const std::string cannotConnect = "quennet: card 1 (modbus " + away + "): cannot connect: Connection refused\n";
  Outcome list = quennet({"list"});
  EXPECT_EQ(list.exitCode, 0);
  // The unreachable card is still listed with its id from the table: listing needs no connection.
  EXPECT_EQ(list.out, "0  0x0FC0  modbus " + up + "  Rig 7 " + up + "\n" +
                      "1  0x0A20  modbus " + away + "  Rig 9 " + away + "\n" +
                      "2  0x0FC0  simulated  Rig A\n");
  EXPECT_EQ(list.err, "quennet: " + sysfs.table() + ":3: bad host 'fd00::7' (write an IPv6 address in brackets)\n" +
                      cannotConnect);

  // Offset 4 returns the device's inputs. Offset 0 returns its coils, as the read after the write
  // shows.
  EXPECT_EQ(quennet({"read", "0", "4"}).out, "0x00000805\n");
  // The tool ends as soon as it has written: the word still reaches the device.
  EXPECT_EQ(quennet({"write", "0", "0", "0x5"}).exitCode, 0);
  EXPECT_EQ(device.coils(), 0x005u);
  EXPECT_EQ(quennet({"read", "0", "0"}).out, "0x00000005\n");

  // Every command on the unreachable card fails with the connect error.
  for (const Args& args : {Args{"read", "1", "4"}, Args{"write", "1", "0", "1"}, Args{"watch", "1"}}) {
    Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, cannotConnect) << args[0];
  }
}

// A write is done when the device says so: quennet write and set wait for its answer, and a
// word it refused or never answered fails with the reason.
struct RemoteWrite {
  // Also used as the test's name.
  const char* name;
  RawDevice::Options device;
  // The card number "0" is put in after the command when the test runs.
  std::vector<std::string> args;  // the command, then what follows the card
  int exitCode;
  std::string err;    // part of what is said on stderr; empty: nothing is
  // A refused or dropped write leaves the device's coils as they were.
  uint32_t coils;     // what the device holds after it
};

void PrintTo(const RemoteWrite& write, std::ostream* out) { *out << write.name; }

class RemoteWriteTest : public ToolTest, public ::testing::WithParamInterface<RemoteWrite> {};

TEST_P(RemoteWriteTest, EndsAsTheDeviceAnswered) {
  const RemoteWrite& p = GetParam();
  RawDevice device;
  ASSERT_TRUE(device.start(p.device));
  FakeSysfs sysfs(folder_);
  sysfs.use();
  sysfs.writeTable("modbus:127.0.0.1:" + std::to_string(device.port()) + "  1  0x0FC0  Rig\n");
  // For example, {"set", "out0=1", "out2=on"} becomes "set 0 out0=1 out2=on".
  std::vector<std::string> args{p.args[0], "0"};
  args.insert(args.end(), p.args.begin() + 1, p.args.end());
  const Outcome write = quennet(args);
  EXPECT_EQ(write.exitCode, p.exitCode) << write.err;
  if (p.err.empty()) EXPECT_EQ(write.err, "");
  else EXPECT_NE(write.err.find(p.err), std::string::npos) << write.err;
  EXPECT_EQ(device.coils(), p.coils);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RemoteWriteTest,
    ::testing::Values(
        RemoteWrite{"Prompt", {}, {"write", "0", "0x5A5"}, 0, "", 0x5A5},
        RemoteWrite{"Late300ms", {.delay = std::chrono::milliseconds(300)}, {"write", "0", "0x5A5"}, 0, "", 0x5A5},
        RemoteWrite{"RefusesWrites", {.coils = 0x00F, .refuseWrites = true}, {"write", "0", "0x5A5"}, 1,
                    "the device refused the write: exception 0x04", 0x00F},
        RemoteWrite{"DropsWrites", {.dropWrites = true}, {"write", "0", "0x5A5"}, 1, "writing coils", 0},
        RemoteWrite{"InputsTakeNoWrites", {}, {"write", "4", "1"}, 1,
                    "offset 4 takes no writes on a remote card; offset 0 sets its coils", 0},
        RemoteWrite{"SetPrompt", {.coils = 0x100}, {"set", "out0=1", "out2=on"}, 0, "", 0x105},
        RemoteWrite{"SetLate300ms", {.delay = std::chrono::milliseconds(300)}, {"set", "out1=1"}, 0, "", 0x002},
        RemoteWrite{"SetRefused", {.coils = 0x00F, .refuseWrites = true}, {"set", "out5=1"}, 1,
                    "the device refused the write: exception 0x04", 0x00F},
        RemoteWrite{"SetDropped", {.dropWrites = true}, {"set", "out0=1"}, 1, "writing coils", 0}),
    [](const auto& test) { return std::string(test.param.name); });

// watch goes on while a remote device is away, says so once each way, and prints the words
// that come after it is back.
TEST_F(ToolTest, WatchWaitsForARemoteCardThatWentAway) {
  RawDevice device;
  // Inputs start at 0x001, the first word watch prints.
  ASSERT_TRUE(device.start({.inputs = 0x001}));
  FakeSysfs sysfs(folder_);
  sysfs.use();
  const std::string place = "127.0.0.1:" + std::to_string(device.port()) + "/1";
  sysfs.writeTable("modbus:127.0.0.1:" + std::to_string(device.port()) + "  1  0x0FC0  Rig\n");
  // --count 2: after the first word, watch ends on the second change, 0x007.
  const pid_t watch = start({"watch", "0", "--count", "2", "--timeout", "20"});
  // Polls stderr every 10 ms, for at most 400 tries or about 4 s, until the text appears.
  auto said = [&](const std::string& text) {
    for (int i = 0; i < 400 && slurp(errPath()).find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slurp(errPath()).find(text) != std::string::npos;
  };
  // Waits for the first word before the device goes quiet.
  for (int i = 0; i < 400 && slurp(outPath()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  device.silent(true);
  EXPECT_TRUE(said("card 0 (modbus " + place + "): reading discrete inputs: no answer within 1 s; waiting for it"));
  // The inputs change while the device is silent, so 0x003 can only be seen once it answers again.
  device.setInputs(0x003);
  device.silent(false);
  EXPECT_TRUE(said("card 0 (modbus " + place + ") is back"));
  device.setInputs(0x007);
  const Outcome run = finish(watch);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("0x00000003\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0x00000007\n"), std::string::npos) << run.out;
  // While the device was away, watch printed nothing in place of a word.
  EXPECT_EQ(run.out.find("0x00000000"), std::string::npos) << "the card away is no word of zeros";
  // Exactly two stderr lines: one when the card went away and one when it came back.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
}

}  // namespace
