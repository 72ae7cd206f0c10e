// lines, monitor, record and pulse as a user runs them: names from a labels file, edges
// driven through the bank or by quennet write, recordings read back by the programs people
// open them with, and a remote card through quennet serve.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "bank.h"
#include "cli.h"
#include "device_process.h"
#include "rig.h"
#include "tool_test.h"
#include "testing.h"

using namespace std::chrono_literals;

namespace {

// Splits on '\n' with getline, so a final newline adds no empty element, an empty text gives no
// lines, and "a\n\nb" gives three lines with an empty one between.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing_helpers::eventually;

// Runs a program nobody here wrote and returns what it printed on both outputs, and its status.
Outcome runProgram(const std::string& command) {
  Outcome run;
  // Merging stderr into stdout puts both streams into out, in the order the program wrote them;
  // the command goes through the shell, so callers quote paths themselves, as the csvkit and
  // sigrok calls below do with single quotes.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // When the shell cannot be started, the Outcome comes back as it was default-built, with nothing
  // read.
  if (!pipe) return run;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0 at end of output, so output of any length is
  // kept whole.
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, got);
  // pclose waits for the program and returns its wait status; a program ended by a signal has no
  // exit code and is reported as -1.
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Fixture for every quennet test here: it writes a labels file that names in0 and out5 of the card
// "Rig A", and exports its path before the card is added.
class RigTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // The labels file lives in the test's own folder, so tests that rewrite it leave no trace
    // elsewhere.
    labels_ = folder_ + "/labels.conf";
    // The last argument 1 overwrites any QUENNET_LABELS from the environment, so every quennet run
    // started by the test reads this file.
    setenv("QUENNET_LABELS", labels_.c_str(), 1);
    // The temporary ofstream is closed at the end of the statement, so the file is complete on
    // disk before addCard and before any quennet run.
    std::ofstream(labels_) << "[Rig A]\nin0 = Door closed\nout5 = Pump\n";
    addCard("Rig A");
  }

  // Drives the simulated card's registers as another program would.
  void set(uint32_t offset, uint32_t word) {
    // The bank is opened anew on each call, so a test may call set after the bank file was
    // changed.
    const auto opened = quennet::Bank::open(bank_);
    // A fatal assertion inside this void helper returns only from set; the test goes on and fails
    // at its own checks.
    ASSERT_TRUE(opened && *opened);
    quennet::writeRegister((*opened)->card(0), offset, word);
  }
  // Reads one register of card 0 the way set writes it, so the tests can check what quennet left
  // behind.
  uint32_t get(uint32_t offset) {
    const auto opened = quennet::Bank::open(bank_);
    // 0xDEAD differs from every word the tests compare against, so a bank that cannot be opened
    // shows up as a failed comparison.
    return opened && *opened ? quennet::readRegister((*opened)->card(0), offset) : 0xDEAD;
  }

  // Path of the labels file; tests that rewrite it change what quennet reads, since QUENNET_LABELS
  // already points there.
  std::string labels_;
};

// --- the labels file and quennet lines

struct LabelsCase {
  // The case's name is both the test's name suffix and what PrintTo shows.
  const char* name;
  std::string text;
  std::string fault;  // after "quennet: PATH:"; empty: none
  // "-" is what lines shows for a line that has no name, as when the faulty line was skipped.
  std::string in0;    // in0's name as quennet lines shows it
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LabelsCase& labels, std::ostream* out) { *out << labels.name; }

// Runs each LabelsCase through BadLinesAreToldAndSkipped on top of the RigTest fixture.
class LabelsTest : public RigTest, public ::testing::WithParamInterface<LabelsCase> {};

// A bad line is told with its file and number and skipped; the lines around it still count.
TEST_P(LabelsTest, BadLinesAreToldAndSkipped) {
  // The file always ends with "out5 = Pump", so the check on lines[17] proves that a bad line does
  // not stop the lines after it.
  std::ofstream(labels_) << "# bench rig\n[Rig A]\n" << GetParam().text << "\nout5 = Pump\n";
  // A bad labels line is no error: lines still exits with 0, and the fault is the only text on
  // stderr.
  const Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  // An empty fault means stderr must stay empty; otherwise the message is prefixed with the
  // program's name and the labels path.
  EXPECT_EQ(run.err, GetParam().fault.empty() ? "" : "quennet: " + labels_ + ":" + GetParam().fault + "\n");
  const std::vector<std::string> lines = splitLines(run.out);
  // 24 rows: in0 to in11, then out0 to out11.
  ASSERT_EQ(lines.size(), 24u) << run.out;
  // The name is placed into the regex as it stands; the names used here hold no regex special
  // characters, and " +0" allows for the padding of the name column.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("in0    input   " + GetParam().in0 + " +0"))) << lines[0];
  // Row 17 is out5, the output that follows the twelve inputs and out0 to out4.
  EXPECT_TRUE(std::regex_match(lines[17], std::regex("out5   output  Pump +0"))) << lines[17];
}

INSTANTIATE_TEST_SUITE_P(
    Files, LabelsTest,
    ::testing::Values(
        LabelsCase{"Named", "in0 = Door closed", "", "Door closed"},
        LabelsCase{"BlanksAndComments", "  in0\t=  Door closed  \n\n; note\n# note", "", "Door closed"},
        LabelsCase{"LeadingZero", "in00 = Door", "", "Door"},
        LabelsCase{"PastTheLines", "in12 = Door", "3: unknown line 'in12' (in0 to in11, out0 to out11); line skipped", "-"},
        LabelsCase{"NoEquals", "in0 Door", "3: bad line 'in0 Door' (write LINE = NAME, or [card name]); line skipped", "-"},
        LabelsCase{"OpenSection", "[Rig A", "3: bad section '[Rig A' (write [card name]); line skipped", "-"},
        LabelsCase{"NoName", "in0 =", "3: no name for in0; line skipped", "-"},
        LabelsCase{"Twice", "in0 = Door\nin0 = Gate", "4: in0 is named twice; line skipped", "Door"},
        LabelsCase{"SameNameTwice", "in0 = Door\nin1 = Door", "4: name 'Door' already names in0; line skipped", "Door"},
        LabelsCase{"NameOfALine", "in0 = out3", "3: name 'out3' reads as a line number for in0; line skipped", "-"},
        LabelsCase{"NameOfANumber", "in0 = 7", "3: name '7' reads as a line number for in0; line skipped", "-"},
        LabelsCase{"Comma", "in0 = Door, front", "3: name 'Door, front' holds a comma (--lines separates lines with commas) for in0; line skipped", "-"},
        LabelsCase{"ControlCharacter", "in0 = Door\x1b[2J",
                   "3: name 'Door\\033[2J' is not UTF-8 text without control characters for in0; line skipped", "-"},
        LabelsCase{"NotUtf8", "in0 = T\xfcr", "3: name 'T\\374r' is not UTF-8 text without control characters for in0; line skipped", "-"},
        LabelsCase{"Utf8", "in0 = T\u00fcr", "", "T\u00fcr"},
        LabelsCase{"LongField", "in0 " + std::string(40, 'x'),
                   "3: bad line 'in0 xxxxxxxxxxxxxxxxxxxxxxxxxxxx...' (write LINE = NAME, or [card name]); line skipped", "-"},
        LabelsCase{"TooLong", "in0 = " + std::string(256, 'x'), "3: name of 256 bytes (at most 255) for in0; line skipped", "-"},
        LabelsCase{"OtherCard", "[Rig B]\nin0 = Door\n[Rig A]",
                   "3: no card is named 'Rig B' (quennet list shows 'Rig A'); its names are not used", "-"}),
    [](const auto& test) { return test.param.name; });

// A file of many bad lines (not a labels file at all) shows its first few and counts the rest.
TEST(LabelsFileTest, ManyBadLinesAreCountedNotListed) {
  // Six bad lines report five faults plus "1 more bad line"; nine bad lines report five plus "4
  // more bad lines", so the list stays at six entries and the word follows the count.
  for (const auto& [bad, last] : {std::pair{6, "l: 1 more bad line skipped"}, std::pair{9, "l: 4 more bad lines skipped"}}) {
    std::string text;
    // A lone "x" has no '=' and no brackets, so every line is bad in the same way.
    for (int line = 0; line < bad; ++line) text += "x\n";
    // parseLabels is called directly with the path "l", so each fault begins with "l:" and the
    // line number.
    const std::vector<std::string> faults = quennet::cli::parseLabels(text, "l").faults;
    ASSERT_EQ(faults.size(), 6u) << bad;
    EXPECT_EQ(faults.front(), "l:1: bad line 'x' (write LINE = NAME, or [card name]); line skipped");
    EXPECT_EQ(faults.back(), last);
  }
}

// printf into a string keeps the whole text, however long.
TEST(FormatTest, KeepsTextOfAnyLength) {
  // Lengths include the empty text and values on both sides of 512 and far beyond it, and each
  // must come back whole between the angle brackets.
  for (const std::size_t length : {0u, 511u, 512u, 5000u}) {
    const std::string text(length, 'x');
    EXPECT_EQ(quennet::cli::format("<%s>", text.c_str()), "<" + text + ">") << length;
  }
}

TEST_F(RigTest, LabelsBeforeAnySectionAndMissingFiles) {
  std::ofstream(labels_) << "in0 = Door\n[Rig A]\nout5 = Pump\n";
  Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.err, "quennet: " + labels_ + ":1: in0 before any [card name]; line skipped\n");

  // A labels file that does not exist leaves every line unnamed without a word on stderr.
  setenv("QUENNET_LABELS", (folder_ + "/none.conf").c_str(), 1);
  run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "") << "a missing file is no error";
  // With no names at all, the name column is only as wide as "-", so out5's row is short.
  EXPECT_EQ(splitLines(run.out)[17], "out5   output  -  0");

  // A folder given as the labels file is reported, but lines still runs and exits with 0.
  setenv("QUENNET_LABELS", folder_.c_str(), 1);
  run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "quennet: " + folder_ + ": not a regular file; no line has a name\n");
}

// $QUENNET_LABELS, else the user's file, else /etc.
TEST_F(RigTest, LabelsComeFromTheUsersConfigFolder) {
  // Without QUENNET_LABELS, the file under $XDG_CONFIG_HOME/quennet is read first.
  unsetenv("QUENNET_LABELS");
  std::filesystem::create_directories(folder_ + "/config/quennet");
  std::ofstream(folder_ + "/config/quennet/labels.conf") << "[Rig A]\nin3 = Mine\n";
  setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  // Only in3 has a name here, so the name column is as wide as "Mine" plus the two spaces before
  // the level.
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[3], "in3    input   Mine  0");
  unsetenv("XDG_CONFIG_HOME");
  // Once XDG_CONFIG_HOME is unset, $HOME/.config is used; the rename moves the same file there, so
  // the second run can find it only through HOME.
  setenv("HOME", folder_.c_str(), 1);
  std::filesystem::rename(folder_ + "/config", folder_ + "/.config");
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[3], "in3    input   Mine  0");
}

// 0x801 on the inputs sets in0 and in11, and 0x020 on the outputs sets out5; the rows below check
// those three, one unset row on each side, and the padding to "Door closed".
TEST_F(RigTest, LinesShowsEachLineNow) {
  set(quennet::kInputOffset, 0x801);
  set(quennet::kOutputOffset, 0x020);
  const Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "in0    input   Door closed  1");
  EXPECT_EQ(lines[1], "in1    input   -            0");
  EXPECT_EQ(lines[11], "in11   input   -            1");
  EXPECT_EQ(lines[12], "out0   output  -            0");
  EXPECT_EQ(lines[17], "out5   output  Pump         1");
  // The output word is read back unchanged, so listing the lines switched nothing.
  EXPECT_EQ(get(quennet::kOutputOffset), 0x020u) << "lines writes nothing";
}

// --- usage

struct RigUsage {
  // The command and its arguments as given to quennet; args[0] is the command that the usage text
  // names.
  std::vector<std::string> args;
  // The message is checked as a prefix only, because the usage lines after it are checked just by
  // their start and end.
  std::string message;  // after "quennet: "
};

// Prints the argument list so that a failing case shows which command was refused.
void PrintTo(const RigUsage& usage, std::ostream* out) { *out << ::testing::PrintToString(usage.args); }

class RigUsageTest : public RigTest, public ::testing::WithParamInterface<RigUsage> {};

// Outputs are set first, so that any write by a refused command would show up as a change to
// 0x801.
TEST_P(RigUsageTest, IsRefusedAndChangesNothing) {
  set(quennet::kOutputOffset, 0x801);
  const Outcome run = quennet(GetParam().args);
  // Exit code 2 marks a usage error, apart from the 1 that the runtime failures below return.
  EXPECT_EQ(run.exitCode, 2);
  const std::string& command = GetParam().args[0];
  // The error is the message, then a "Usage: quennet COMMAND ..." line for the same command, then
  // a hint to run help.
  EXPECT_TRUE(run.err.starts_with("quennet: " + GetParam().message + "\nUsage: quennet " + command + " ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\nTry 'quennet help " + command + "' for more.\n")) << run.err;
  EXPECT_EQ(get(quennet::kOutputOffset), 0x801u);
  // The record case with "-o rec.txt" is refused before any file is created.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/rec.txt"));
}

// A bare number counts as an output for set and pulse ("5=1", "5") but is refused as a line for
// --lines; "5=1" with "out5=0" names one output twice; a width equal to the period is refused.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RigUsageTest,
    ::testing::Values(
        RigUsage{{"lines"}, "lines: too few arguments"},
        RigUsage{{"monitor", "0", "--lines", "in12"}, "'in12' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "--lines", "5"}, "'5' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "--lines", "in0,,in3"}, "--lines needs line names separated by commas, such as in0,in3,out5"},
        RigUsage{{"monitor", "0", "--format", "xml"}, "'xml' is not a format (text or json)"},
        RigUsage{{"monitor", "0", "--interval", "0"},
                 "'0' is not a valid interval (1us to 1min, such as 500us, 50ms, 2s or 1min; a bare number is milliseconds)"},
        RigUsage{{"monitor", "0", "in12"}, "'in12' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "-e", "up"}, "'up' is not an edge (rising, falling or both)"},
        RigUsage{{"monitor", "0", "-t", "5h"},
                 "'5h' is not a valid timeout (0 to 365 days, such as 500us, 50ms, 2s or 1min; a bare number is seconds)"},
        RigUsage{{"record", "0", "-o", "r.csv", "--duration", "-1"},
                 "'-1' is not a valid duration (0 to 365 days, such as 500us, 50ms, 2s or 1min; a bare number is seconds)"},
        RigUsage{{"set", "0", "Pump"}, "'Pump' is not LINE=VALUE (VALUE 1, 0, on, off, active or inactive)"},
        RigUsage{{"set", "0", "out5=2"}, "'out5=2' is not LINE=VALUE (VALUE 1, 0, on, off, active or inactive)"},
        RigUsage{{"set", "0", "=1"}, "'=1' is not LINE=VALUE (VALUE 1, 0, on, off, active or inactive)"},
        RigUsage{{"set", "0", "in3=1"}, "'in3' is an input; set switches outputs"},
        RigUsage{{"set", "0", "out12=1"}, "'out12' is not an output (0 to 11, out0 to out11, or an output's name)"},
        RigUsage{{"set", "0", "5=1", "out5=0"}, "out5 is given twice"},
        RigUsage{{"set", "0"}, "set: too few arguments"},
        RigUsage{{"get", "0", "in12"}, "'in12' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "--period", "5"}, "bad option '--period' for monitor"},
        RigUsage{{"record", "0"}, "record needs -o FILE"},
        RigUsage{{"record", "0", "-o", "rec.txt"}, "'rec.txt': record writes a file named *.vcd or *.csv"},
        RigUsage{{"record", "0", "-o", ".vcd"}, "'.vcd': record writes a file named *.vcd or *.csv"},
        RigUsage{{"pulse", "0", "in3", "50ms"}, "'in3' is an input; pulse switches outputs"},
        RigUsage{{"pulse", "0", "12", "50ms"}, "'12' is not an output (0 to 11, out0 to out11, or an output's name)"},
        RigUsage{{"pulse", "0", "out12", "50ms"}, "'out12' is not an output (0 to 11, out0 to out11, or an output's name)"},
        RigUsage{{"pulse", "0", "5", "0"}, "'0' is not a valid width (1us to a day, such as 500us, 50ms, 2s or 1min; a bare number is milliseconds)"},
        RigUsage{{"pulse", "0", "5", "50xs"}, "'50xs' is not a valid width (1us to a day, such as 500us, 50ms, 2s or 1min; a bare number is milliseconds)"},
        RigUsage{{"pulse", "0", "5", "-5ms"}, "'-5ms' is not a valid width (1us to a day, such as 500us, 50ms, 2s or 1min; a bare number is milliseconds)"},
        RigUsage{{"pulse", "0", "5", "50ms", "--period", "50ms"}, "the period must be longer than the width"},
        RigUsage{{"pulse", "0", "5"}, "pulse: too few arguments"}));

// Names are looked up on the card once it is opened, so an unknown name fails with exit code 1
// rather than the 2 of a usage error.
TEST_F(RigTest, UnknownNamesFailBeforeAnything) {
  set(quennet::kOutputOffset, 0x801);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"monitor", "0", "--lines", "Fan", "--timeout", "5"}, {"pulse", "0", "Fan", "5ms"}}) {
    const Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    // The message names the card, its kind in brackets, and the command that lists its names.
    EXPECT_EQ(run.err, "quennet: no line of card 0 (simulated) is named 'Fan' (see quennet lines 0)\n");
  }
  const Outcome input = quennet({"pulse", "0", "Door closed", "5ms"});
  EXPECT_EQ(input.exitCode, 1);
  // A known name that belongs to an input is refused by pulse with the line it names.
  EXPECT_EQ(input.err, "quennet: 'Door closed' is in0, an input; pulse switches outputs\n");
  // None of these runs wrote an output.
  EXPECT_EQ(get(quennet::kOutputOffset), 0x801u);
}

// --- monitor

// Seconds since the epoch of "2026-01-02T03:04:05.678901+01:00".
double epochOf(const std::string& iso) {
  // Parses only the exact form quennet prints, down to microseconds and a signed hour:minute
  // offset; any other text gives -1.
  std::smatch m;
  const std::string pattern = R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})([+-])(\d\d):(\d\d))";
  if (!std::regex_match(iso, m, std::regex(pattern))) return -1;
  tm fields{};
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  // The offset in seconds, signed: "-03:30" gives -(3·3600 + 30·60) = -12600.
  const int offset = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
  // timegm reads the fields as UTC, so subtracting the offset gives true UTC: 03:04:05+01:00 is
  // 3600 s earlier, 02:04:05Z; the six digits then add the fraction, 678901 becoming 0.678901.
  return static_cast<double>(timegm(&fields) - offset) + std::stoi(m[7]) / 1e6;
}

// Wall-clock seconds since the epoch, on the same scale as epochOf, so printed times can be
// checked against when the test made each change.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST_F(RigTest, MonitorPrintsEachEdgeWithItsTimeAndName) {
  // The TZ value is read by quennet and by the C library alike, and gives -03:30 in winter and
  // -02:30 in summer, which checks that the minutes of an offset are printed.
  setenv("TZ", "America/St_Johns", 1);  // an offset of hours and minutes
  const std::string edges = folder_ + "/edges";  // apart from what quennet write prints
  // Creates the file empty, so that it exists before monitor writes to it and waitForLines can
  // read it at once.
  std::ofstream{edges};
  // --count 4 ends monitor by itself after the four edges made below; the timeout bounds a run
  // that sees fewer.
  const pid_t monitor = start({"monitor", "0", "--count", "4", "--timeout", "20"}, edges.c_str());
  ASSERT_TRUE(waitUntilCatchingStops(monitor));
  // Each pair holds wall-clock times taken just before and just after a write.
  std::vector<std::pair<double, double>> windows;  // when each change was made
  for (const auto& [offset, word] : std::vector<std::pair<uint32_t, uint32_t>>{
           {4, 0x001}, {0, 0x020}, {4, 0x000}, {0, 0x000}}) {
    const double before = now();
    EXPECT_EQ(quennet({"write", "0", std::to_string(offset), std::to_string(word)}).exitCode, 0);
    windows.emplace_back(before, now());
    // Waiting for each edge's line before the next write keeps the edges apart, so each one can be
    // matched to its own window.
    ASSERT_TRUE(waitForLines(edges, windows.size()));
  }
  const Outcome run = finish(monitor);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = splitLines(slurp(edges));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::vector<std::string> expected = {"  0  in0    rising   Door closed", "  0  out5   rising   Pump",
                                             "  0  in0    falling  Door closed", "  0  out5   falling  Pump"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The timestamp is everything before the first double space; the rest is the card, the line,
    // the edge and the name.
    const std::size_t gap = lines[i].find("  ");
    EXPECT_EQ(lines[i].substr(gap), expected[i]);
    const double time = epochOf(lines[i].substr(0, gap));
    EXPECT_TRUE(lines[i].substr(0, gap).ends_with("-03:30") || lines[i].substr(0, gap).ends_with("-02:30")) << lines[i];
    // 1 ms of slack before the window allows for clock rounding; 0.5 s after it allows for polling
    // and a loaded machine.
    EXPECT_GE(time, windows[i].first - 0.001) << lines[i];
    EXPECT_LE(time, windows[i].second + 0.5) << lines[i];
  }
}

// The lines asked for as gpiomon takes them, and as --lines took them before: the same edges,
// with the time always a string and the time since the start beside it.
TEST_F(RigTest, MonitorWritesJsonForTheLinesAskedFor) {
  // The same request in two forms: lines given after the card with short options and --utc, and
  // --lines with long options and --since-start.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"monitor", "0", "in1", "Pump", "-f", "json", "-n", "2", "-t", "20s", "--utc"},
        {"monitor", "0", "--format", "json", "--lines", "in1,Pump", "--since-start", "--count", "2", "--timeout", "20"}}) {
    // args[3] is "in1" in one form and "json" in the other, so it tells the two apart in failure
    // output.
    SCOPED_TRACE(args[3]);
    set(quennet::kInputOffset, 0);
    set(quennet::kOutputOffset, 0);
    // Both words are zeroed before start, so the changes below are the only edges monitor can see.
    const pid_t monitor = start(args);
    ASSERT_TRUE(waitUntilCatchingStops(monitor));
    set(quennet::kInputOffset, 0x001);  // in0: not asked for
    // The pause lets monitor read the in0-only word before in1 rises.
    std::this_thread::sleep_for(20ms);
    set(quennet::kInputOffset, 0x003);
    // Waiting for the in1 line fixes the order of the two lines before out5 rises.
    ASSERT_TRUE(waitForLines(outPath(), 1));
    set(quennet::kOutputOffset, 0x020);
    const Outcome run = finish(monitor);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Captures the time, its zone ("Z" or an offset), and since_start as seconds with six
    // decimals.
    const std::string time = R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d))","since_start":(\d+\.\d{6}))re";
    std::smatch first, second;
    // A line without a name gets a JSON null, not an empty string.
    ASSERT_TRUE(std::regex_match(lines[0], first, std::regex("\\{" + time + R"(,"card":0,"line":"in1","edge":"rising","name":null\})")))
        << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, std::regex("\\{" + time + R"(,"card":0,"line":"out5","edge":"rising","name":"Pump"\})")))
        << lines[1];
    // Only the --utc form, whose last argument is "--utc", may print Z.
    EXPECT_EQ(first[2] == "Z", args.back() == "--utc") << first[1];
    // in1 rose at least 20 ms after monitor was catching stops, so since_start must be past 0.01.
    EXPECT_GT(std::stod(first[3]), 0.01) << "seconds since monitor started";
    EXPECT_LT(std::stod(first[3]), std::stod(second[3]));
  }
}

// -e picks the edges, and -n counts only those printed.
TEST_F(RigTest, MonitorPrintsTheEdgesAskedFor) {
  // Four level changes give two rising and two falling edges of in0, so with -n 2 monitor has just
  // enough of the chosen kind to end.
  for (const std::string edges : {"rising", "falling"}) {
    SCOPED_TRACE(edges);
    // "Door closed" names in0 through the labels file; --since-start puts seconds at the start of
    // each line, as the regex below expects.
    const pid_t monitor = start({"monitor", "0", "Door closed", "-e", edges, "-n", "2", "--since-start", "-t", "20"});
    ASSERT_TRUE(waitUntilCatchingStops(monitor));
    for (const uint32_t word : {1u, 0u, 1u, 0u}) {
      set(quennet::kInputOffset, word);
      // The pause lets monitor see each level before the next change.
      std::this_thread::sleep_for(30ms);
      // After each fall, waiting for a line keeps monitor's output in step with the changes; the
      // result is not checked, because the counts are checked at the end.
      if (word == 0) waitForLines(outPath(), 1);
    }
    const Outcome run = finish(monitor);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const std::string& line : lines)
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+\.\d{6}  0  in0    )" + edges + " *  Door closed"))) << line;
  }
}

TEST_F(RigTest, MonitorEndsOnASignalOrWhenItsReaderGoes) {
  // Either stop signal ends monitor with exit code 0 and nothing on stderr.
  for (const int signal : {SIGINT, SIGTERM}) {
    const pid_t monitor = start({"monitor", "0"});
    ASSERT_TRUE(waitUntilCatchingStops(monitor));
    kill(monitor, signal);
    const Outcome run = finish(monitor);
    EXPECT_EQ(run.exitCode, 0) << signal;
    EXPECT_EQ(run.err, "");
  }
  int ends[2];
  // O_CLOEXEC keeps the test's own descriptors for the pipe out of any program the test starts
  // later.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // monitor's output is given as the pipe's write end, named through /proc.
  const std::string writeEnd = "/proc/self/fd/" + std::to_string(ends[1]);
  const pid_t monitor = start({"monitor", "0", "--timeout", "20"}, writeEnd.c_str());
  // The test closes its own write end; from here on, monitor must end through the read end
  // closing, not through the timeout.
  close(ends[1]);
  ASSERT_TRUE(waitUntilCatchingStops(monitor));
  set(quennet::kInputOffset, 0x001);
  char line[256];
  // A successful read shows that monitor was writing into the pipe before its reader goes.
  ASSERT_GT(read(ends[0], line, sizeof line), 0);
  close(ends[0]);
  const Outcome run = finish(monitor);  // no more edges: only the closed pipe ends it, quietly
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
}

// --- record

TEST_F(RigTest, RecordsCsvFlushedAsItGoes) {
  // A name holding double quotes must appear in the CSV header quoted, with each inner quote
  // doubled.
  std::ofstream(labels_) << "[Rig A]\nin0 = Door \"A\"\nout5 = Pump\n";
  set(quennet::kInputOffset, 0x800);
  const std::string file = folder_ + "/rec.csv";
  const double started = now();
  const pid_t record = start({"record", "0", "-o", file});
  // The header line appears once record has opened the file, so the changes below come after its
  // start row.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && slurp(file).find('\n') != std::string::npos; }));
  set(quennet::kInputOffset, 0x801);
  std::this_thread::sleep_for(20ms);
  set(quennet::kOutputOffset, 0x020);
  // 1.5 s later the header, the start row and the two change rows must be on disk while record
  // still runs.
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> flushed = splitLines(slurp(file));
  EXPECT_EQ(flushed.size(), 4u) << "written within a second, while it runs";
  // SIGINT ends the recording, which adds one row at the time it ends.
  kill(record, SIGINT);
  const Outcome run = finish(record);
  EXPECT_EQ(run.exitCode, 0) << run.err;

  const std::vector<std::string> rows = splitLines(slurp(file));
  ASSERT_EQ(rows.size(), 5u) << slurp(file);
  // Columns use a line's name where it has one (the quoted in0 label, Pump for out5) and its id
  // where it has none.
  EXPECT_EQ(rows[0], "time,datetime,\"Door \"\"A\"\"\",in1,in2,in3,in4,in5,in6,in7,in8,in9,in10,in11,"
                     "out0,out1,out2,out3,out4,Pump,out6,out7,out8,out9,out10,out11");
  // Each row: the seconds since the start, the time of day, the 24 lines.
  const std::string times = R"((\d+\.\d{6}),(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d))";
  // Rows: the start (in11 on), in0 up, out5 up, and the end row repeating the last levels.
  const std::vector<std::string> levels = {",0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0",
                                           ",1,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0",
                                           ",1,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,1,0,0,0,0,0,0",
                                           ",1,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,1,0,0,0,0,0,0"};
  double before = -1;
  for (std::size_t row = 1; row < rows.size(); ++row) {
    std::smatch match;
    // The pattern is the time columns followed by the expected levels, so the row's number of
    // columns is checked too.
    ASSERT_TRUE(std::regex_match(rows[row], match, std::regex(times + levels[row - 1]))) << rows[row];
    const double since = std::stod(match[1]);
    EXPECT_GT(since, before);
    before = since;
    // The time of day minus the seconds since the start gives the start's wall-clock time; each
    // row must agree with the clock read before start within 2 s.
    EXPECT_NEAR(epochOf(match[2]) - since, started, 2.0) << "the start's time of day, on every row";
  }
  // The start row is at exactly 0 seconds.
  EXPECT_TRUE(rows[1].starts_with("0.000000,"));
  // record ran at least the 1.5 s waited above, so the end row is past 1.5.
  EXPECT_GT(before, 1.5) << "the last row is at the end of the recording";
}

// Labels that a spreadsheet would run as formulas are defused; a label in any script stays as
// written; the lines given after the card are the columns; csvkit reads it back.
TEST_F(RigTest, RecordedCsvHeaderKeepsNamesAndRunsNothing) {
  // Labels starting with =, @, - or + get a leading apostrophe in the header; the UTF-8 label
  // stays as written.
  std::ofstream(labels_) << "[Rig A]\nin0 = =1+2\nin1 = @SUM(A1)\nin2 = -5 V\nin3 = +24 V\nout5 = Temp\u00e9rature \u00b0C\n";
  const std::string file = folder_ + "/rec.csv";
  // The lines given after the card are the only columns, and -d 100ms ends the recording without a
  // signal.
  const Outcome run = quennet({"record", "0", "in0", "in1", "in2", "in3", "out5", "-o", file, "-d", "100ms", "--utc"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> rows = splitLines(slurp(file));
  // Nothing changes during the 100 ms, so the rows are the header, the start and the end.
  ASSERT_EQ(rows.size(), 3u) << slurp(file);
  EXPECT_EQ(rows[0], "time,datetime,'=1+2,'@SUM(A1),'-5 V,'+24 V,Temp\u00e9rature \u00b0C");
  EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(0\.000000,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z,0,0,0,0,0)")))
      << rows[1];
  // csvcut -n lists the header as csvkit parsed it, so a quoting fault would show as wrong or
  // extra columns.
  const Outcome columns = runProgram("csvcut -n '" + file + "'");
  ASSERT_EQ(columns.exitCode, 0) << columns.out;
  EXPECT_EQ(columns.out, "  1: time\n  2: datetime\n  3: '=1+2\n  4: '@SUM(A1)\n  5: '-5 V\n  6: '+24 V\n"
                         "  7: Temp\u00e9rature \u00b0C\n");
  const Outcome stats = runProgram("csvstat --count '" + file + "'");
  // csvstat --count counts data rows only, without the header.
  EXPECT_EQ(stats.out, "2\n") << "two rows: the start and the end";
}

// The edges of the last second are written when the card goes, and the file ends as any other.
TEST_F(RigTest, RecordKeepsEveryEdgeWhenTheCardGoes) {
  const std::string file = folder_ + "/rec.csv";
  // Recording only in0 gives rows of time, datetime and in0's level.
  const pid_t record = start({"record", "0", "-o", file, "in0"});
  // Two lines is the header and the start row, which shows that record is running.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && splitLines(slurp(file)).size() == 2; }));
  std::this_thread::sleep_for(1200ms);  // past a flush: what follows is only in memory
  // Three level changes give rows ending 1, 0, 1, kept only in memory until record writes them.
  for (const uint32_t word : {1u, 0u, 1u}) {
    set(quennet::kInputOffset, word);
    std::this_thread::sleep_for(30ms);
  }
  // Emptying the bank file takes the card away from record while it runs.
  ASSERT_EQ(truncate(bank_.c_str(), 0), 0);
  const Outcome run = finish(record);
  // The card going is a failure, exit code 1, yet the file is still completed.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: card 0 (simulated): no longer in the bank\n");
  const std::vector<std::string> rows = splitLines(slurp(file));
  // Header, start row with 0, three change rows, and an end row that keeps the last level 1.
  ASSERT_EQ(rows.size(), 6u) << slurp(file);
  for (std::size_t row = 1; row < rows.size(); ++row)
    EXPECT_TRUE(rows[row].ends_with(row == 1 || row == 3 ? ",0" : ",1")) << rows[row];
}

// A FIFO that nobody opens for reading holds record in open(); a stop signal ends it.
TEST_F(RigTest, RecordOntoAFifoWithoutAReaderStops) {
  // A FIFO that no one reads: opening it for writing does not return until a reader comes.
  const std::string fifo = folder_ + "/fifo.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    // --force is needed because the FIFO already exists under the -o name.
    const pid_t record = start({"record", "0", "-o", fifo, "--force"});
    ASSERT_TRUE(waitUntilCatchingStops(record));
    kill(record, signal);
    const auto sent = std::chrono::steady_clock::now();
    const Outcome run = finish(record);
    // The stop must end record within 5 s, although it is stuck in open().
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
}

// A disk that fills up: the file holds whole rows only, every one of them readable.
TEST_F(RigTest, RecordOnAFullDiskKeepsWholeRows) {
  // Root and unshare -m are needed to mount a small tmpfs in a mount namespace of its own, leaving
  // the machine's mounts untouched.
  if (geteuid() != 0 || runProgram("unshare -m true").exitCode != 0)
    GTEST_SKIP() << "needs a mount namespace (root and unshare -m) for a small tmpfs";
  const std::string small = folder_ + "/small", copy = folder_ + "/copy.csv";
  std::filesystem::create_directory(small);
  std::atomic<bool> ended{false};
  Outcome run;
  std::thread recording([&] {
    // The script mounts a 4k tmpfs, exits 99 if the mount fails, records for up to 60 s with
    // stderr kept in a file, prints that file, copies the recording out before the namespace and
    // its tmpfs go, and exits with record's status; the paths travel as $1 to $3 so that no
    // quoting is nested.
    run = runProgram("unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs \"$1\" || exit 99; \"$2\" record 0 -o \"$1/rec.csv\" "
                     "-d 60 2>\"$3.err\"; status=$?; cat \"$3.err\"; cp \"$1/rec.csv\" \"$3\"; exit $status' sh '" +
                     small + "' '" QUENNET_TOOL "' '" + copy + "'");
    // Tells the loop below to stop changing inputs once the script has ended.
    ended = true;
  });
  // Changes the inputs every 3 ms until the disk fills and record ends, or 20000 words have been
  // written; masking with 0xFFF keeps to the twelve input bits.
  for (uint32_t word = 0; !ended && word < 20000; ++word) {
    set(quennet::kInputOffset, word & 0xFFF);
    std::this_thread::sleep_for(3ms);
  }
  recording.join();
  // Exit 99 is the script's own code for a mount that failed, so that case is skipped rather than
  // failed.
  if (run.exitCode == 99) GTEST_SKIP() << "tmpfs cannot be mounted here: " << run.out;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("rec.csv: No space left on device; what was written before is kept"), std::string::npos) << run.out;
  const std::string text = slurp(copy);
  ASSERT_FALSE(text.empty());
  // A last character other than '\n' would be a half-written row.
  EXPECT_EQ(text.back(), '\n') << "no half row at the end";
  const std::vector<std::string> rows = splitLines(text);
  EXPECT_GT(rows.size(), 10u);
  // 25 commas make 26 fields: time, datetime and the 24 lines, so every row is whole.
  for (const std::string& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 25) << row;
}

TEST_F(RigTest, RecordKeepsAnExistingFileAndStopsOnAFullDisk) {
  const std::string file = folder_ + "/rec.vcd";
  // An existing file must survive a record without --force.
  std::ofstream(file) << "mine\n";
  Outcome run = quennet({"record", "0", "-o", file, "--duration", "0.1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: " + file + ": the file exists; --force overwrites it\n");
  EXPECT_EQ(slurp(file), "mine\n");
  run = quennet({"record", "0", "-o", file, "--duration", "0.1", "--force"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // With --force the file is replaced by a VCD dump, which starts with its $date section.
  EXPECT_TRUE(slurp(file).starts_with("$date")) << slurp(file);

  const std::string full = folder_ + "/full.csv";
  // Writes to /dev/full fail with ENOSPC, so through this link record meets a full disk at once.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  run = quennet({"record", "0", "-o", full, "--duration", "5", "--force"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: " + full + ": No space left on device; what was written before is kept\n");

  // There is only card 0, so card 1 fails before the output file is made.
  run = quennet({"record", "1", "-o", folder_ + "/none.csv"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/none.csv")) << "no card, no file";
}

// The dump of a few edges, read back by sigrok and by GTKWave's converter: the card's name as
// the scope, inputs and outputs in scopes of their own, each line by its id and its name.
TEST_F(RigTest, RecordedVcdOpensInSigrokAndGtkwave) {
  // Names with spaces and non-ASCII letters check how they become VCD wire names.
  std::ofstream(labels_) << "[Rig A]\nin0 = Temp\u00e9rature \u00b0C\nin1 = Pump running\nout5 = Pump\n";
  const std::string file = folder_ + "/rec.vcd";
  const pid_t record = start({"record", "0", "-o", file});
  // Waits until the dump holds its $dumpvars, so the changes below come after the start.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && slurp(file).find("$dumpvars") != std::string::npos; }));
  // 0x1, 0x3 and 0x2 raise in0, raise in1 and drop in0; with out5 rising after them that makes
  // four changes.
  for (const uint32_t word : {0x1u, 0x3u, 0x2u}) {
    set(quennet::kInputOffset, word);
    std::this_thread::sleep_for(30ms);
  }
  set(quennet::kOutputOffset, 0x020);
  std::this_thread::sleep_for(30ms);
  kill(record, SIGTERM);
  const Outcome run = finish(record);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string dump = slurp(file);
  // Spaces in names become underscores in the wire name, the full name stays in a $comment, and
  // the ids go in order from a for in0 to x for out11.
  for (const char* text : {"$scope module Rig_A $end\n$scope module inputs $end\n$var wire 1 a in0_Temp\u00e9rature_\u00b0C $end\n"
                           "$comment in0: Temp\u00e9rature \u00b0C $end\n$var wire 1 b in1_Pump_running $end\n"
                           "$comment in1: Pump running $end\n$var wire 1 c in2 $end\n",
                           "$upscope $end\n$scope module outputs $end\n$var wire 1 m out0 $end\n",
                           "$var wire 1 r out5_Pump $end\n", "$var wire 1 x out11 $end\n$upscope $end\n$upscope $end\n",
                           "$timescale 1 us $end"})
    EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
  // The start's time of day and the card go into a $comment, as ISO text with microseconds and an
  // offset.
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(\$comment\n  started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d on card 0\n\$end)")))
      << dump;

  // The times of the changes: "#204305" of ours, "#204305 1!" of sigrok's.
  const auto changes = [](const std::string& text) {
    std::vector<std::string> times;
    for (const std::string& line : splitLines(text))
      if (line.starts_with("#")) times.push_back(line.substr(0, line.find(' ')));
    return times;
  };
  // Six timestamps: #0, one per change, and one at the end of the recording.
  ASSERT_EQ(changes(dump).size(), 6u) << "#0, four changes and the end\n" << dump;

  // sigrok, written back as a dump of its own: the same wires, changing at the same times.
  const Outcome sigrok = runProgram("sigrok-cli -I vcd -i '" + file + "' -O vcd");
  ASSERT_EQ(sigrok.exitCode, 0) << sigrok.out;
  for (const char* wire : {" in0_Temp\u00e9rature_\u00b0C $end", " in1_Pump_running $end", " out5_Pump $end", " out11 $end"})
    EXPECT_NE(sigrok.out.find(wire), std::string::npos) << wire << "\n" << sigrok.out;
  EXPECT_EQ(changes(sigrok.out), changes(dump)) << sigrok.out;

  // GTKWave: converted to its own format and back, every change at its time, in its scope.
  const std::string fst = folder_ + "/rec.fst";
  // vcd2fst and fst2vcd come with GTKWave; a round trip through FST must keep the scopes, names
  // and change times.
  const Outcome convert = runProgram("vcd2fst '" + file + "' '" + fst + "'");
  ASSERT_EQ(convert.exitCode, 0) << convert.out;
  const Outcome back = runProgram("fst2vcd '" + fst + "'");
  ASSERT_EQ(back.exitCode, 0) << back.out;
  for (const char* text : {"$scope module Rig_A $end", "$scope module inputs $end", " in0_Temp\u00e9rature_\u00b0C $end",
                           "$scope module outputs $end", " out5_Pump $end"})
    EXPECT_NE(back.out.find(text), std::string::npos) << text << "\n" << back.out;
  EXPECT_EQ(changes(back.out), changes(dump)) << back.out;
}

// --- durations: a number with a unit, or a bare number in the option's own unit

TEST_F(RigTest, EveryDurationFormIsTaken) {
  // A bare number means seconds for --timeout and --duration and milliseconds for --interval and
  // widths; units may be us, ms, s or min, so 0.003min is 180 ms and 200000us is 200 ms.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"watch", "0", "--timeout", "0.2"}, {"watch", "0", "-t", "200ms"}, {"watch", "0", "-t", "200000us"},
           {"watch", "0", "-t", "0.003min"}, {"monitor", "0", "--timeout", "0.1", "--interval", "2"},
           {"monitor", "0", "-t", "100ms", "-i", "500us"}, {"monitor", "0", "-t", "0.1s", "-i", "0.002s"},
           {"record", "0", "-o", folder_ + "/r.vcd", "--duration", "0.1", "--interval", "0.5", "--force"},
           {"record", "0", "-o", folder_ + "/r.vcd", "-d", "100ms", "-i", "1ms", "-f"},
           {"pulse", "0", "5", "2"}, {"pulse", "0", "5", "2ms", "--count", "2", "--period", "10"},
           {"pulse", "0", "5", "0.002s", "-n", "2", "-p", "0.01s"}, {"pulse", "0", "5", "500us"}}) {
    const Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 0) << ::testing::PrintToString(args) << run.err;
  }
}

// --- set and get

TEST_F(RigTest, SetSwitchesOnlyTheOutputsNamed) {
  set(quennet::kOutputOffset, 0x800);
  struct Case {
    std::vector<std::string> args;
    uint32_t outputs;
  };
  // From 0x800 (out11 on): Pump=1 and out0=on give 0x821; 5=off gives 0x801; out11 off, out1 on
  // and out0 off give 0x002; out1 off and Pump on give 0x020; true and false are taken beside the
  // listed values.
  for (const Case& c : {Case{{"set", "0", "Pump=1", "out0=on"}, 0x821}, Case{{"set", "0", "5=off"}, 0x801},
                        Case{{"set", "0", "out11=inactive", "out1=active", "out0=false"}, 0x002},
                        Case{{"set", "0", "out1=0", "Pump=true"}, 0x020}}) {
    const Outcome run = quennet(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // A successful set prints nothing.
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(get(quennet::kOutputOffset), c.outputs) << c.args[2];
  }
  // One read and one write by each set, beside the test's own four reads and first write.
  EXPECT_EQ(quennet({"sim", "stats", "0"}).out, "reads=8 writes=5\n");

  // Each of these fails with exit code 1 after parsing, and writes nothing.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"set", "0", "Door closed=1"}, "'Door closed' is in0, an input; set switches outputs"},
           {{"set", "0", "Fan=1"}, "no line of card 0 (simulated) is named 'Fan' (see quennet lines 0)"},
           {{"set", "1", "out0=1"}, "no card 1 (1 card)"}}) {
    const Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "quennet: " + message + "\n");
  }
  // The word from the last successful case is still there, so none of the failures wrote.
  EXPECT_EQ(get(quennet::kOutputOffset), 0x020u);
}

TEST_F(RigTest, GetPrintsLinesAsGpiogetDoes) {
  set(quennet::kInputOffset, 0x801);
  set(quennet::kOutputOffset, 0x020);
  std::string all;
  // Builds the line that get prints without arguments: each of the 24 lines by its name or id,
  // quoted, with its state.
  for (int line = 0; line < 24; ++line) {
    const std::string id = line < 12 ? "in" + std::to_string(line) : "out" + std::to_string(line - 12);
    const bool active = line == 0 || line == 11 || line == 17;
    all += (line ? " \"" : "\"") + (line == 0 ? "Door closed" : line == 17 ? "Pump" : id) + "\"=" +
           (active ? "active" : "inactive");
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Lines asked for are printed as they were typed (in0 stays in0, Pump stays Pump); -n prints 1
  // and 0 instead of words, and --unquoted, allowed before the card, drops the quotes.
  for (const Case& c : {Case{{"get", "0"}, all + "\n"},
                        Case{{"get", "0", "in0", "Pump", "out6"}, "\"in0\"=active \"Pump\"=active \"out6\"=inactive\n"},
                        Case{{"get", "0", "Door closed", "in11", "-n"}, "\"Door closed\"=1 \"in11\"=1\n"},
                        Case{{"get", "--unquoted", "0", "out5"}, "out5=active\n"}}) {
    const Outcome run = quennet(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  const Outcome unknown = quennet({"get", "0", "Fan"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "quennet: no line of card 0 (simulated) is named 'Fan' (see quennet lines 0)\n");
}

// A labels file saved with a byte-order mark keeps its first section.
TEST_F(RigTest, LabelsWithAByteOrderMark) {
  // The three bytes are the UTF-8 byte-order mark; unless it is skipped, the first line would read
  // as a bad section and in0 would lose its name.
  std::ofstream(labels_) << "\xEF\xBB\xBF[Rig A]\nin0 = Door\n";
  const Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(splitLines(run.out)[0], "in0    input   Door  0");
}

// --- pulse

TEST_F(RigTest, PulseChangesOnlyItsOutput) {
  set(quennet::kOutputOffset, 0x801);
  // The watcher polls the output word without pausing, so a 30 ms pulse cannot slip between two
  // reads.
  std::atomic<bool> seenOn{false}, running{true};
  std::thread watcher([&] {
    const auto opened = quennet::Bank::open(bank_);
    while (running)
      if (quennet::readRegister((*opened)->card(0), quennet::kOutputOffset) == 0x821) seenOn = true;
  });
  Outcome run = quennet({"pulse", "0", "Pump", "30ms"});
  running = false;
  watcher.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(seenOn);
  // After the pulse the word is back to what it was before.
  EXPECT_EQ(get(quennet::kOutputOffset), 0x801u);

  // Another program switching another output meanwhile keeps its change.
  const pid_t pulse = start({"pulse", "0", "5", "300ms"});
  ASSERT_TRUE(eventually([&] { return get(quennet::kOutputOffset) == 0x821; }));
  set(quennet::kOutputOffset, 0x823);
  run = finish(pulse);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(get(quennet::kOutputOffset), 0x803u);

  // Active low: the output rests on and is switched off for each pulse of the train.
  run = quennet({"pulse", "0", "out5", "5ms", "--low", "--count", "3", "--period", "20ms"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(get(quennet::kOutputOffset), 0x823u);
}

TEST_F(RigTest, PulseTrainWritesTwiceAPulse) {
  // The statistics start at 0, so the counts below are the pulse train's alone.
  const Outcome before = quennet({"sim", "stats", "0"});
  const Outcome run = quennet({"pulse", "0", "5", "2ms", "--count", "5", "--period", "10ms"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(before.out, "reads=0 writes=0\n");
  // Five pulses take 10 reads and 10 writes, one read and one write for each switch on and off.
  EXPECT_EQ(quennet({"sim", "stats", "0"}).out, "reads=10 writes=10\n");
  EXPECT_EQ(get(quennet::kOutputOffset), 0x000u);
}

TEST_F(RigTest, InterruptedPulseRestsItsOutputAtOnce) {
  set(quennet::kOutputOffset, 0x100);
  // Each polarity: high pulses rest off and go on, low pulses rest on and go off.
  for (const bool low : {false, true}) {
    std::vector<std::string> args{"pulse", "0", "5", "20s"};
    if (low) args.push_back("--low");
    // From rest, so that the active level below is the pulse's doing and not the start's.
    set(quennet::kOutputOffset, low ? 0x120 : 0x100);
    const pid_t pulse = start(args);
    ASSERT_TRUE(waitUntilCatchingStops(pulse));
    // The word reaches the active level, so the 20 s pulse is running when the signal comes.
    ASSERT_TRUE(eventually([&] { return get(quennet::kOutputOffset) == (low ? 0x100u : 0x120u); }));
    std::this_thread::sleep_for(50ms);
    kill(pulse, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    const Outcome run = finish(pulse);
    // The interrupted pulse must end within 5 s, far short of its 20 s width.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    // An interrupted pulse exits with 1 and says which level out5 was put back to.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string("quennet: interrupted; out5 is back ") + (low ? "on" : "off") + "\n");
    // out5 is at rest again, and out8 is untouched.
    EXPECT_EQ(get(quennet::kOutputOffset), low ? 0x120u : 0x100u);
  }
}

// --- a remote card: the simulated card served by quennet serve, and reached over 127.0.0.1

TEST_F(RigTest, RemoteCardThroughServe) {
  // QUENNET_CONFIG points at an empty file while serve starts, and the port it listens on is one
  // the helper found free.
  const uint16_t port = unusedPort();
  std::ofstream(folder_ + "/none.conf") << "";
  setenv("QUENNET_CONFIG", (folder_ + "/none.conf").c_str(), 1);
  const pid_t server = start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
  // Waits for serve to report on stderr that it listens, before any client connects.
  ASSERT_TRUE(eventually([&] { return slurp(errPath()).find("listening") != std::string::npos; })) << slurp(errPath());
  // Renaming the file keeps serve writing to it under its new name, which leaves the old name
  // free.
  std::filesystem::rename(errPath(), folder_ + "/serve.log");  // its log goes on there
  // The card list for clients names the served card over modbus on that port.
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << port << "  1  0x0FC0  Served\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  // The labels section takes the card's name as quennet forms it: the given name, the address with
  // port, and the unit after a slash.
  const std::string name = "Served 127.0.0.1:" + std::to_string(port) + "/1";
  std::ofstream(labels_) << "[" << name << "]\nin2 = Far door\nout5 = Far pump\n";

  // Card 0 is the served card over the network, card 1 the same card through the bank.
  const pid_t monitor = start({"monitor", "0", "--count", "2", "--timeout", "20"});
  ASSERT_TRUE(waitUntilCatchingStops(monitor));
  // The pause comes before the first change, which is made through the bank.
  std::this_thread::sleep_for(1500ms);
  set(quennet::kInputOffset, 0x004);
  // 300 ms lets the rise reach monitor over the network before in2 falls.
  std::this_thread::sleep_for(300ms);
  set(quennet::kInputOffset, 0x000);
  const Outcome seen = finish(monitor);
  EXPECT_EQ(seen.exitCode, 0) << seen.err;
  const std::vector<std::string> edges = splitLines(seen.out);
  ASSERT_EQ(edges.size(), 2u) << seen.out;
  // Both edges carry in2's name from the labels section, so the remote card's name matched.
  EXPECT_TRUE(edges[0].ends_with("  0  in2    rising   Far door")) << edges[0];
  EXPECT_TRUE(edges[1].ends_with("  0  in2    falling  Far door")) << edges[1];

  set(quennet::kOutputOffset, 0x801);
  // The pulse goes over the network; its effect is read back through the bank.
  const Outcome pulse = quennet({"pulse", "0", "Far pump", "100ms"});
  EXPECT_EQ(pulse.exitCode, 0) << pulse.err;
  // Only the end of the pulse is checked: out5 cleared and out0 and out11 kept.
  EXPECT_TRUE(eventually([&] { return get(quennet::kOutputOffset) == 0x801u; }));
  // The output's name comes through for the remote card as well.
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[17], "out5   output  Far pump  0");

  // Stops serve and reaps it, so it outlives neither the test nor its port.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

}  // namespace
