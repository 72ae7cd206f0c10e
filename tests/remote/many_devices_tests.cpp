// A lab's worth of remote cards in one process: devices of every behaviour served together,
// through the four calls and the card's account of a write, on one loop of the library's
// (the threads of the process do not grow with the devices); and a table of 1000 cards
// whose descriptors all lie above 1023 listed by the quennet binary.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "Quennet.h"
#include "device_process.h"
#include "many_devices.h"
#include "numbering.h"
#include "sysfs_test.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Behaviour = ManyDevices::Behaviour;
using State = quennet::Delivery::State;

extern char** environ;

namespace {

int threadsOfThisProcess() {
  int threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

std::string tableFor(const ManyDevices& devices, int unitsEach = 1) {
  std::string table;
  for (std::size_t k = 0; k < devices.size(); ++k)
    for (int unit = 1; unit <= unitsEach; ++unit)
      table += "modbus:127.0.0.1:" + std::to_string(devices.port(k)) + "  " + std::to_string(unit) +
               "  0x0FC0  Rig" + std::to_string(k) + "\n";
  return table;
}

class ManyDevicesTest : public SysfsTest {};

// 256 devices: prompt, late (40 and 200 ms), refusing writes, silent and busy every 4th answer.
TEST_F(ManyDevicesTest, OneLoopServesEveryBehaviourTogether) {
  constexpr int kDevices = 256;
  const auto behaviourOf = [](int k) {
    switch (k % 8) {
      case 3: return ManyDevices::Device{Behaviour::kLate, 40ms};
      case 4: return ManyDevices::Device{Behaviour::kLate, 200ms};
      case 5: return ManyDevices::Device{Behaviour::kRefusing};
      case 6: return ManyDevices::Device{Behaviour::kSilent};
      case 7: return ManyDevices::Device{Behaviour::kBusy};
      default: return ManyDevices::Device{Behaviour::kPrompt};
    }
  };
  const auto inputsOf = [](int k, int round) { return static_cast<uint32_t>((k * 37 + round * 1001) & 0xFFF) | 1; };
  std::vector<ManyDevices::Device> wanted;
  for (int k = 0; k < kDevices; ++k) {
    wanted.push_back(behaviourOf(k));
    wanted.back().inputs = inputsOf(k, 0);
  }
  ManyDevices devices(wanted);
  sysfs().writeTable(tableFor(devices));
  quennet::lookAgain();
  const int threadsBefore = threadsOfThisProcess();

  const auto start = Clock::now();
  ASSERT_EQ(GetNumCards(), kDevices);
  for (int card = 0; card < kDevices; ++card) {
    const bool silent = behaviourOf(card).behaviour == Behaviour::kSilent;
    EXPECT_EQ(info(card).has_value(), !silent) << card;
    if (silent) {
      EXPECT_NE(quennet::findCard(card)->fault().find("no answer within 1 s"), std::string::npos)
          << quennet::findCard(card)->fault();
    } else {
      EXPECT_EQ(RelInPortL(card, 4), inputsOf(card, 0)) << card;
    }
  }
  EXPECT_LT(Clock::now() - start, 4s) << "the devices were not contacted together";

  // Every card written at once; each write followed to its device's answer.
  std::vector<quennet::Delivery> sent(kDevices);
  for (int card = 0; card < kDevices; ++card) sent[card] = quennet::findCard(card)->send(0, 1u << (card % 12));
  for (int card = 0; card < kDevices; ++card) {
    quennet::Delivery& delivery = sent[card];
    if (delivery.state == State::kPending)
      delivery = quennet::findCard(card)->follow(delivery.sequence, Clock::now() + 3s);
    switch (behaviourOf(card).behaviour) {
      case Behaviour::kSilent:
        EXPECT_EQ(delivery.state, State::kRefused) << card;
        break;
      case Behaviour::kRefusing:
        EXPECT_EQ(delivery.state, State::kRefused) << card;
        EXPECT_NE(delivery.why.find("refused the write"), std::string::npos) << delivery.why;
        EXPECT_EQ(devices.coils(card), 0u) << card;
        break;
      default:
        EXPECT_EQ(delivery.state, State::kTaken) << card << ": " << delivery.why;
        EXPECT_EQ(devices.coils(card), 1u << (card % 12)) << card;
    }
  }

  // A reader of the inputs alone, every 15 ms: no card flaps, the inputs follow the devices,
  // and nobody reading the coils costs no coil reads.
  std::vector<int> coilReads(kDevices);
  for (int card = 0; card < kDevices; ++card) coilReads[card] = devices.requests(card, 1);
  int flaps = 0;
  bool changed = false;
  const auto reading = Clock::now();
  for (int tick = 0; Clock::now() - reading < 2s; ++tick) {
    if (!changed && Clock::now() - reading > 500ms) {
      for (int k = 0; k < kDevices; ++k) devices.setInputs(k, inputsOf(k, 1));
      changed = true;
    }
    for (int card = 0; card < kDevices; ++card) {
      if (behaviourOf(card).behaviour == Behaviour::kSilent) continue;
      const uint32_t word = RelInPortL(card, 4);
      flaps += word != inputsOf(card, 0) && word != inputsOf(card, 1);
    }
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_EQ(flaps, 0) << "cards read other than their devices hold";
  for (int card = 0; card < kDevices; ++card) {
    if (behaviourOf(card).behaviour == Behaviour::kSilent) continue;
    EXPECT_EQ(RelInPortL(card, 4), inputsOf(card, 1)) << card;
    EXPECT_EQ(devices.requests(card, 1), coilReads[card]) << "card " << card << ": coils read for nobody";
  }

  const int threadsAfter = threadsOfThisProcess();
  EXPECT_LE(threadsAfter, threadsBefore + 1) << "threads grow with the devices";
}

// quennet list over 1000 remote cards whose sockets all get descriptors above 1023, as in a
// program that already holds many files: every card listed, none crashes it. Then with a
// limit too low for all: the cards beyond it say so, naming the limit.
TEST_F(ManyDevicesTest, AThousandCardsAboveDescriptor1023AreListed) {
  constexpr int kPorts = 8, kUnits = 125, kCards = kPorts * kUnits, kHeld = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kHeld + 2 * kCards + 200)
    GTEST_SKIP() << "the hard limit of open files (" << limit.rlim_max << ") leaves no room";
  limit.rlim_cur = kHeld + 2 * kCards + 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  ManyDevices devices(std::vector<ManyDevices::Device>(kPorts, ManyDevices::Device{.inputs = 0x5A5}));
  sysfs().writeTable(tableFor(devices, kUnits));

  // The descriptors 3 to kHeld stay taken in the child, so its sockets come after.
  std::vector<int> held;
  for (int fd = 0; fd < kHeld;) {
    if ((fd = open("/dev/null", O_RDONLY)) < 0) break;
    held.push_back(fd);
  }
  // Under LeakSanitizer, the leak check at exit needs a descriptor of its own, which the
  // second run leaves none of: the check is left out there, the rest stays sanitized.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable)
    if (std::string_view(*variable).rfind("ASAN_OPTIONS=", 0) != 0) variables.emplace_back(*variable);
  const char* asanOptions = getenv("ASAN_OPTIONS");
  variables.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") + ":detect_leaks=0");
  std::vector<char*> noLeakCheck;
  for (std::string& variable : variables) noLeakCheck.push_back(variable.data());
  noLeakCheck.push_back(nullptr);

  const auto list = [&](rlim_t childLimit, std::string& out, std::string& err) {
    const std::string outPath = testing::TempDir() + "list.out", errPath = testing::TempDir() + "list.err";
    rlimit child = limit;
    child.rlim_cur = childLimit;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &child), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(QUENNET_TOOL), const_cast<char*>("list"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QUENNET_TOOL, &files, nullptr, argv,
                          childLimit < limit.rlim_cur ? noLeakCheck.data() : environ), 0);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream outFile(outPath), errFile(errPath);
    out.assign(std::istreambuf_iterator<char>(outFile), {});
    err.assign(std::istreambuf_iterator<char>(errFile), {});
    return status;
  };
  const auto lines = [](const std::string& text, const std::string& part) {
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
    return count;
  };

  std::string out, err;
  int status = list(limit.rlim_cur, out, err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err.substr(0, 2000);
  EXPECT_EQ(lines(out, "modbus 127.0.0.1:"), kCards) << err.substr(0, 2000);
  EXPECT_EQ(err, "");

  // Room for about 300 connections: the rest are told why, and the program ends normally.
  status = list(kHeld + 300, out, err);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(lines(out, "modbus 127.0.0.1:"), kCards);
  const int refused = lines(err, "Too many open files");
  EXPECT_GE(refused, kCards / 2) << err.substr(0, 2000);
  EXPECT_EQ(lines(err, "ulimit -n"), refused) << err.substr(0, 2000);
  EXPECT_EQ(lines(err, "may have " + std::to_string(kHeld + 300) + " open"), refused) << err.substr(0, 2000);

  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
