// lines, monitor, record and pulse as a user runs them: names from a labels file, edges
// driven through the bank or by quennet write, recordings read back by the programs people
// open them with, and a remote card through quennet serve.
#include <signal.h>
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
#include "device_process.h"
#include "tool_test.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs a program nobody here wrote and returns what it printed on both outputs, and its status.
Outcome runProgram(const std::string& command) {
  Outcome run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, got);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class RigTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    labels_ = folder_ + "/labels.conf";
    setenv("QUENNET_LABELS", labels_.c_str(), 1);
    std::ofstream(labels_) << "[Rig A]\nin0 = Door closed\nout5 = Pump\n";
    addCard("Rig A");
  }

  // Drives the simulated card's registers as another program would.
  void set(uint32_t offset, uint32_t word) {
    quennet::Bank::Opened opened = quennet::Bank::open(bank_);
    ASSERT_TRUE(opened.bank);
    quennet::writeRegister(opened.bank->card(0), offset, word);
  }
  uint32_t get(uint32_t offset) {
    quennet::Bank::Opened opened = quennet::Bank::open(bank_);
    return opened.bank ? quennet::readRegister(opened.bank->card(0), offset) : 0xDEAD;
  }

  std::string labels_;
};

// --- the labels file and quennet lines

struct LabelsCase {
  const char* name;
  std::string text;
  std::string fault;  // after "quennet: PATH:"; empty: none
  std::string in0;    // in0's name as quennet lines shows it
};

void PrintTo(const LabelsCase& labels, std::ostream* out) { *out << labels.name; }

class LabelsTest : public RigTest, public ::testing::WithParamInterface<LabelsCase> {};

// A bad line is told with its file and number and skipped; the lines around it still count.
TEST_P(LabelsTest, BadLinesAreToldAndSkipped) {
  std::ofstream(labels_) << "# bench rig\n[Rig A]\n" << GetParam().text << "\nout5 = Pump\n";
  const Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, GetParam().fault.empty() ? "" : "quennet: " + labels_ + ":" + GetParam().fault + "\n");
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 24u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("in0    input   " + GetParam().in0 + " +0"))) << lines[0];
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
        LabelsCase{"OtherCard", "[Rig B]\nin0 = Door\n[Rig A]", "", "-"}),
    [](const auto& test) { return test.param.name; });

TEST_F(RigTest, LabelsBeforeAnySectionAndMissingFiles) {
  std::ofstream(labels_) << "in0 = Door\n[Rig A]\nout5 = Pump\n";
  Outcome run = quennet({"lines", "0"});
  EXPECT_EQ(run.err, "quennet: " + labels_ + ":1: in0 before any [card name]; line skipped\n");

  setenv("QUENNET_LABELS", (folder_ + "/none.conf").c_str(), 1);
  run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "") << "a missing file is no error";
  EXPECT_EQ(splitLines(run.out)[17], "out5   output  -  0");

  setenv("QUENNET_LABELS", folder_.c_str(), 1);
  run = quennet({"lines", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "quennet: " + folder_ + ": not a regular file; no line has a name\n");
}

// $QUENNET_LABELS, else the user's file, else /etc.
TEST_F(RigTest, LabelsComeFromTheUsersConfigFolder) {
  unsetenv("QUENNET_LABELS");
  std::filesystem::create_directories(folder_ + "/config/quennet");
  std::ofstream(folder_ + "/config/quennet/labels.conf") << "[Rig A]\nin3 = Mine\n";
  setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[3], "in3    input   Mine  0");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", folder_.c_str(), 1);
  std::filesystem::rename(folder_ + "/config", folder_ + "/.config");
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[3], "in3    input   Mine  0");
}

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
  EXPECT_EQ(get(quennet::kOutputOffset), 0x020u) << "lines writes nothing";
}

// --- usage

struct RigUsage {
  std::vector<std::string> args;
  std::string message;  // after "quennet: "
};

void PrintTo(const RigUsage& usage, std::ostream* out) { *out << ::testing::PrintToString(usage.args); }

class RigUsageTest : public RigTest, public ::testing::WithParamInterface<RigUsage> {};

TEST_P(RigUsageTest, IsRefusedAndChangesNothing) {
  set(quennet::kOutputOffset, 0x801);
  const Outcome run = quennet(GetParam().args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quennet: " + GetParam().message + "\nTry 'quennet --help'.\n");
  EXPECT_EQ(get(quennet::kOutputOffset), 0x801u);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/rec.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RigUsageTest,
    ::testing::Values(
        RigUsage{{"lines"}, "lines: too few arguments"},
        RigUsage{{"monitor", "0", "--lines", "in12"}, "'in12' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "--lines", "5"}, "'5' is not a line (in0 to in11, out0 to out11, or a line's name)"},
        RigUsage{{"monitor", "0", "--lines", "in0,,in3"}, "--lines needs line names separated by commas, such as in0,in3,out5"},
        RigUsage{{"monitor", "0", "--format", "xml"}, "'xml' is not a format (text or json)"},
        RigUsage{{"monitor", "0", "--interval", "0"}, "'0' is not a valid interval (milliseconds, 0.001 to 60000)"},
        RigUsage{{"monitor", "0", "--period", "5"}, "bad option '--period' for monitor"},
        RigUsage{{"record", "0"}, "record needs -o FILE"},
        RigUsage{{"record", "0", "-o", "rec.txt"}, "'rec.txt': record writes a file named *.vcd or *.csv"},
        RigUsage{{"record", "0", "-o", ".vcd"}, "'.vcd': record writes a file named *.vcd or *.csv"},
        RigUsage{{"pulse", "0", "in3", "50ms"}, "'in3' is an input; pulse switches outputs"},
        RigUsage{{"pulse", "0", "12", "50ms"}, "'12' is not an output (0 to 11, out0 to out11, or an output's name)"},
        RigUsage{{"pulse", "0", "out12", "50ms"}, "'out12' is not an output (0 to 11, out0 to out11, or an output's name)"},
        RigUsage{{"pulse", "0", "5", "0"}, "'0' is not a valid width (1us to a day, such as 50ms, 2s or 500us)"},
        RigUsage{{"pulse", "0", "5", "50xs"}, "'50xs' is not a valid width (1us to a day, such as 50ms, 2s or 500us)"},
        RigUsage{{"pulse", "0", "5", "-5ms"}, "'-5ms' is not a valid width (1us to a day, such as 50ms, 2s or 500us)"},
        RigUsage{{"pulse", "0", "5", "50ms", "--period", "50ms"}, "the period must be longer than the width"},
        RigUsage{{"pulse", "0", "5"}, "pulse: too few arguments"}));

TEST_F(RigTest, UnknownNamesFailBeforeAnything) {
  set(quennet::kOutputOffset, 0x801);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"monitor", "0", "--lines", "Fan", "--timeout", "5"}, {"pulse", "0", "Fan", "5ms"}}) {
    const Outcome run = quennet(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, "quennet: no line of card 0 (simulated) is named 'Fan' (see quennet lines 0)\n");
  }
  const Outcome input = quennet({"pulse", "0", "Door closed", "5ms"});
  EXPECT_EQ(input.exitCode, 1);
  EXPECT_EQ(input.err, "quennet: 'Door closed' is in0, an input; pulse switches outputs\n");
  EXPECT_EQ(get(quennet::kOutputOffset), 0x801u);
}

// --- monitor

// Seconds since the epoch of "2026-01-02T03:04:05.678901+01:00".
double epochOf(const std::string& iso) {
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
  const int offset = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
  return static_cast<double>(timegm(&fields) - offset) + std::stoi(m[7]) / 1e6;
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST_F(RigTest, MonitorPrintsEachEdgeWithItsTimeAndName) {
  setenv("TZ", "America/St_Johns", 1);  // an offset of hours and minutes
  const std::string edges = folder_ + "/edges";  // apart from what quennet write prints
  std::ofstream{edges};
  const pid_t monitor = start({"monitor", "0", "--count", "4", "--timeout", "20"}, edges.c_str());
  std::this_thread::sleep_for(200ms);
  std::vector<std::pair<double, double>> windows;  // when each change was made
  for (const auto& [offset, word] : std::vector<std::pair<uint32_t, uint32_t>>{
           {4, 0x001}, {0, 0x020}, {4, 0x000}, {0, 0x000}}) {
    const double before = now();
    EXPECT_EQ(quennet({"write", "0", std::to_string(offset), std::to_string(word)}).exitCode, 0);
    windows.emplace_back(before, now());
    ASSERT_TRUE(waitForLines(edges, windows.size()));
  }
  const Outcome run = finish(monitor);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = splitLines(slurp(edges));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::vector<std::string> expected = {"  0  in0    rising   Door closed", "  0  out5   rising   Pump",
                                             "  0  in0    falling  Door closed", "  0  out5   falling  Pump"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t gap = lines[i].find("  ");
    EXPECT_EQ(lines[i].substr(gap), expected[i]);
    const double time = epochOf(lines[i].substr(0, gap));
    EXPECT_TRUE(lines[i].substr(0, gap).ends_with("-03:30") || lines[i].substr(0, gap).ends_with("-02:30")) << lines[i];
    EXPECT_GE(time, windows[i].first - 0.001) << lines[i];
    EXPECT_LE(time, windows[i].second + 0.5) << lines[i];
  }
}

TEST_F(RigTest, MonitorWritesJsonForTheLinesAskedFor) {
  const pid_t monitor =
      start({"monitor", "0", "--format", "json", "--lines", "in1,Pump", "--since-start", "--count", "2", "--timeout", "20"});
  std::this_thread::sleep_for(200ms);
  set(quennet::kInputOffset, 0x001);  // in0: not asked for
  std::this_thread::sleep_for(20ms);
  set(quennet::kInputOffset, 0x003);
  ASSERT_TRUE(waitForLines(outPath(), 1));
  set(quennet::kOutputOffset, 0x020);
  const Outcome run = finish(monitor);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const std::string number = R"((\d+\.\d{6}))";
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[0], first, std::regex(R"(\{"time":)" + number +
                                                           R"(,"card":0,"line":"in1","edge":"rising","name":null\})")))
      << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], second, std::regex(R"(\{"time":)" + number +
                                                            R"(,"card":0,"line":"out5","edge":"rising","name":"Pump"\})")))
      << lines[1];
  EXPECT_GT(std::stod(first[1]), 0.1);
  EXPECT_LT(std::stod(first[1]), std::stod(second[1]));
}

TEST_F(RigTest, MonitorEndsOnASignalOrWhenItsReaderGoes) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const pid_t monitor = start({"monitor", "0"});
    std::this_thread::sleep_for(200ms);
    kill(monitor, signal);
    const Outcome run = finish(monitor);
    EXPECT_EQ(run.exitCode, 0) << signal;
    EXPECT_EQ(run.err, "");
  }
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::string writeEnd = "/proc/self/fd/" + std::to_string(ends[1]);
  const pid_t monitor = start({"monitor", "0", "--timeout", "20"}, writeEnd.c_str());
  close(ends[1]);
  std::this_thread::sleep_for(200ms);
  set(quennet::kInputOffset, 0x001);
  char line[256];
  ASSERT_GT(read(ends[0], line, sizeof line), 0);
  close(ends[0]);
  const Outcome run = finish(monitor);  // no more edges: only the closed pipe ends it, quietly
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
}

// --- record

TEST_F(RigTest, RecordsCsvFlushedAsItGoes) {
  std::ofstream(labels_) << "[Rig A]\nin0 = Door \"A\"\nout5 = Pump\n";
  set(quennet::kInputOffset, 0x800);
  const std::string file = folder_ + "/rec.csv";
  const pid_t record = start({"record", "0", "-o", file});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && slurp(file).find('\n') != std::string::npos; }));
  set(quennet::kInputOffset, 0x801);
  std::this_thread::sleep_for(20ms);
  set(quennet::kOutputOffset, 0x020);
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> flushed = splitLines(slurp(file));
  EXPECT_EQ(flushed.size(), 4u) << "written within a second, while it runs";
  kill(record, SIGINT);
  const Outcome run = finish(record);
  EXPECT_EQ(run.exitCode, 0) << run.err;

  const std::vector<std::string> rows = splitLines(slurp(file));
  ASSERT_EQ(rows.size(), 4u) << slurp(file);
  EXPECT_EQ(rows[0], "time,\"Door \"\"A\"\"\",in1,in2,in3,in4,in5,in6,in7,in8,in9,in10,in11,"
                     "out0,out1,out2,out3,out4,Pump,out6,out7,out8,out9,out10,out11");
  EXPECT_EQ(rows[1], "0.000000,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0");
  std::smatch second, third;
  ASSERT_TRUE(std::regex_match(rows[2], second, std::regex(R"((\d+\.\d{6}),1,0,0,0,0,0,0,0,0,0,0,1,0{1}(,0){11})")))
      << rows[2];
  ASSERT_TRUE(std::regex_match(rows[3], third, std::regex(R"((\d+\.\d{6}),1(,0){10},1,0,0,0,0,0,1(,0){6})"))) << rows[3];
  EXPECT_LT(std::stod(second[1]), std::stod(third[1]));
}

TEST_F(RigTest, RecordKeepsAnExistingFileAndStopsOnAFullDisk) {
  const std::string file = folder_ + "/rec.vcd";
  std::ofstream(file) << "mine\n";
  Outcome run = quennet({"record", "0", "-o", file, "--duration", "0.1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: " + file + ": the file exists; --force overwrites it\n");
  EXPECT_EQ(slurp(file), "mine\n");
  run = quennet({"record", "0", "-o", file, "--duration", "0.1", "--force"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(slurp(file).starts_with("$date")) << slurp(file);

  const std::string full = folder_ + "/full.csv";
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  run = quennet({"record", "0", "-o", full, "--duration", "5", "--force"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "quennet: " + full + ": No space left on device; what was written before is kept\n");

  run = quennet({"record", "1", "-o", folder_ + "/none.csv"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/none.csv")) << "no card, no file";
}

// The dump of a few edges, read back by sigrok and by GTKWave's converter; two names that
// make the same identifier get a suffix.
TEST_F(RigTest, RecordedVcdOpensInSigrokAndGtkwave) {
  std::ofstream(labels_) << "[Rig A]\nin0 = Pump 1\nin1 = Pump-1\nout5 = 9 V\n";
  const std::string file = folder_ + "/rec.vcd";
  const pid_t record = start({"record", "0", "-o", file});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) && slurp(file).find("$dumpvars") != std::string::npos; }));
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
  for (const char* wire : {"$var wire 1 a Pump_1 $end", "$var wire 1 b Pump_1_2 $end", "$var wire 1 r _9_V $end",
                           "$var wire 1 c in2 $end", "$scope module card_0 $end", "$timescale 1 us $end"})
    EXPECT_NE(dump.find(wire), std::string::npos) << wire << "\n" << dump;

  // The times of the changes: "#204305" of ours, "#204305 1!" of sigrok's.
  const auto changes = [](const std::string& text) {
    std::vector<std::string> times;
    for (const std::string& line : splitLines(text))
      if (line.starts_with("#")) times.push_back(line.substr(0, line.find(' ')));
    return times;
  };
  ASSERT_EQ(changes(dump).size(), 6u) << "#0, four changes and the end\n" << dump;

  // sigrok, written back as a dump of its own: the same wires, changing at the same times.
  const Outcome sigrok = runProgram("sigrok-cli -I vcd -i '" + file + "' -O vcd");
  ASSERT_EQ(sigrok.exitCode, 0) << sigrok.out;
  for (const char* wire : {" Pump_1 $end", " Pump_1_2 $end", " _9_V $end", " out11 $end"})
    EXPECT_NE(sigrok.out.find(wire), std::string::npos) << wire << "\n" << sigrok.out;
  EXPECT_EQ(changes(sigrok.out), changes(dump)) << sigrok.out;

  // GTKWave: converted to its own format and back, every change at its time.
  const std::string fst = folder_ + "/rec.fst";
  const Outcome convert = runProgram("vcd2fst '" + file + "' '" + fst + "'");
  ASSERT_EQ(convert.exitCode, 0) << convert.out;
  const Outcome back = runProgram("fst2vcd '" + fst + "'");
  ASSERT_EQ(back.exitCode, 0) << back.out;
  for (const char* wire : {"Pump_1 $end", "Pump_1_2 $end", "_9_V $end"})
    EXPECT_NE(back.out.find(wire), std::string::npos) << back.out;
  EXPECT_EQ(changes(back.out), changes(dump)) << back.out;
}

// --- pulse

TEST_F(RigTest, PulseChangesOnlyItsOutput) {
  set(quennet::kOutputOffset, 0x801);
  std::atomic<bool> seenOn{false}, running{true};
  std::thread watcher([&] {
    quennet::Bank::Opened opened = quennet::Bank::open(bank_);
    while (running)
      if (quennet::readRegister(opened.bank->card(0), quennet::kOutputOffset) == 0x821) seenOn = true;
  });
  Outcome run = quennet({"pulse", "0", "Pump", "30ms"});
  running = false;
  watcher.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(seenOn);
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
  const Outcome before = quennet({"sim", "stats", "0"});
  const Outcome run = quennet({"pulse", "0", "5", "2ms", "--count", "5", "--period", "10ms"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(before.out, "reads=0 writes=0\n");
  EXPECT_EQ(quennet({"sim", "stats", "0"}).out, "reads=10 writes=10\n");
  EXPECT_EQ(get(quennet::kOutputOffset), 0x000u);
}

TEST_F(RigTest, InterruptedPulseRestsItsOutputAtOnce) {
  set(quennet::kOutputOffset, 0x100);
  for (const bool low : {false, true}) {
    std::vector<std::string> args{"pulse", "0", "5", "20s"};
    if (low) args.push_back("--low");
    // From rest, so that the active level below is the pulse's doing and not the start's.
    set(quennet::kOutputOffset, low ? 0x120 : 0x100);
    const pid_t pulse = start(args);
    ASSERT_TRUE(eventually([&] { return get(quennet::kOutputOffset) == (low ? 0x100u : 0x120u); }));
    std::this_thread::sleep_for(50ms);
    kill(pulse, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    const Outcome run = finish(pulse);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string("quennet: interrupted; out5 is back ") + (low ? "on" : "off") + "\n");
    EXPECT_EQ(get(quennet::kOutputOffset), low ? 0x120u : 0x100u);
  }
}

// --- a remote card: the simulated card served by quennet serve, and reached over 127.0.0.1

TEST_F(RigTest, RemoteCardThroughServe) {
  const uint16_t port = unusedPort();
  std::ofstream(folder_ + "/none.conf") << "";
  setenv("QUENNET_CONFIG", (folder_ + "/none.conf").c_str(), 1);
  const pid_t server = start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return slurp(errPath()).find("listening") != std::string::npos; })) << slurp(errPath());
  std::filesystem::rename(errPath(), folder_ + "/serve.log");  // its log goes on there
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << port << "  1  0x0FC0  Served\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  const std::string name = "Served 127.0.0.1:" + std::to_string(port) + "/1";
  std::ofstream(labels_) << "[" << name << "]\nin2 = Far door\nout5 = Far pump\n";

  // Card 0 is the served card over the network, card 1 the same card through the bank.
  const pid_t monitor = start({"monitor", "0", "--count", "2", "--timeout", "20"});
  std::this_thread::sleep_for(1500ms);
  set(quennet::kInputOffset, 0x004);
  std::this_thread::sleep_for(300ms);
  set(quennet::kInputOffset, 0x000);
  const Outcome seen = finish(monitor);
  EXPECT_EQ(seen.exitCode, 0) << seen.err;
  const std::vector<std::string> edges = splitLines(seen.out);
  ASSERT_EQ(edges.size(), 2u) << seen.out;
  EXPECT_TRUE(edges[0].ends_with("  0  in2    rising   Far door")) << edges[0];
  EXPECT_TRUE(edges[1].ends_with("  0  in2    falling  Far door")) << edges[1];

  set(quennet::kOutputOffset, 0x801);
  const Outcome pulse = quennet({"pulse", "0", "Far pump", "100ms"});
  EXPECT_EQ(pulse.exitCode, 0) << pulse.err;
  EXPECT_TRUE(eventually([&] { return get(quennet::kOutputOffset) == 0x801u; }));
  EXPECT_EQ(splitLines(quennet({"lines", "0"}).out)[17], "out5   output  Far pump  0");

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

}  // namespace
