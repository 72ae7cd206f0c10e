// The real `quennet serve` under load and under malformed traffic, with libmodbus clients and
// raw sockets on 127.0.0.1. The cards are set up and checked with the quennet tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "raw_device.h"
#include "testing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using testing_helpers::slurp;

// A bank of its own in a temporary folder, the tool to fill it, and the server over it.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quennet-serve-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("QUENNET_BANK", (folder_ + "/bank").c_str(), 1);
    setenv("QUENNET_SYSFS", (folder_ + "/sys").c_str(), 1);  // none of the machine's boards
    unsetenv("QUENNET_CONFIG");
  }

  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    return spawnProgram(QUENNET_TOOL, args, out, err);
  }

  // Any program; a negative errFd is a descriptor to give it as standard error instead.
  static pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                            const std::string& err, int errFd = -1) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&files, errFd, 2);
    else posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }

  // Runs the tool to the end; returns what it printed, failing the test on a non-zero exit.
  std::string quennet(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, folder_ + "/out", folder_ + "/err");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << ": " << slurp(folder_ + "/err");
    std::string out = slurp(folder_ + "/out");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  uint32_t registerOf(int card, int offset) {
    return static_cast<uint32_t>(std::stoul(quennet({"read", std::to_string(card), std::to_string(offset)}), nullptr, 16));
  }

  // Starts the server on a port of the system's choosing and waits until it listens; with
  // openFiles, under that limit of open files; with a shell command, through it ("$@" is the
  // server's command line).
  void startServer(std::vector<std::string> options = {}, int openFiles = 0, const std::string& shell = {}) {
    options.insert(options.begin(), {"serve", "--listen", "127.0.0.1:0"});
    if (!shell.empty()) {
      options.insert(options.begin(), {"-c", shell, "sh", QUENNET_TOOL});
      server_ = spawnProgram("sh", options, "/dev/null", logPath());
    } else if (openFiles) {
      options.insert(options.begin(), {"--nofile=" + std::to_string(openFiles), QUENNET_TOOL});
      server_ = spawnProgram("prlimit", options, "/dev/null", logPath());
    } else {
      server_ = spawn(options, "/dev/null", logPath());
    }
    const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::smatch match;
      const std::string log = serverLog();
      if (std::regex_search(log, match, listening)) port_ = std::stoi(match[1]);
      else std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port_, 0) << serverLog();
  }

  // SIGTERM: the server must close and exit 0.
  void stopServer() {
    ASSERT_EQ(kill(server_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(server_, &status, 0), server_);
    server_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serverLog();
  }

  bool serverAlive() const { return server_ > 0 && waitpid(server_, nullptr, WNOHANG) == 0; }

  // Waits up to a few seconds for text to show in the server's log.
  bool logShows(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (serverLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string logPath() const { return folder_ + "/serve.log"; }
  std::string serverLog() const { return slurp(logPath()); }

  // A libmodbus client connected to the server; failures count, they do not throw.
  modbus_t* client() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    EXPECT_NE(ctx, nullptr);
    modbus_set_response_timeout(ctx, 2, 0);
    EXPECT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    return ctx;
  }

  // A plain TCP connection, for traffic no Modbus library would send; from another loopback
  // address when given one, as another host would come.
  int rawConnection(const char* from = nullptr) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  std::string folder_;
  pid_t server_ = 0;
  int port_ = 0;
};

// Waits up to a few seconds for the server to close fd; true when it did.
bool closedByServer(int fd) {
  pollfd polled{fd, POLLIN, 0};
  char byte;
  for (int i = 0; i < 50; ++i) {
    if (poll(&polled, 1, 100) == 1) {
      ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }
  return false;
}

// 64 clients at once, each with 1,000 requests of every kind served, on 16 loopback cards.
// Four clients share a card and each owns three of its coils, so every answer can be checked
// while the others write: a coil write that changed bits it did not name would show.
TEST_F(ServeTest, SixtyFourClientsGetEveryAnswerRight) {
  constexpr int kClients = 64, kRequests = 1000, kCards = 16;
  for (int card = 0; card < kCards; ++card) quennet({"sim", "add", "--loopback", "Load " + std::to_string(card)});
  startServer({"--max-per-client", std::to_string(kClients)});

  std::atomic<int> wrong{0};
  std::vector<uint16_t> finalBits(kClients);
  std::barrier start(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      modbus_t* ctx = client();
      const int card = c % kCards, first = 3 * (c / kCards);
      modbus_set_slave(ctx, card + 1);
      std::mt19937 random(static_cast<unsigned>(c));
      uint16_t mine = 0;  // my three coils, as bits first..first+2
      auto check = [&](bool ok, const char* what) {
        if (!ok && wrong++ < 10) ADD_FAILURE() << "client " << c << ": " << what << ": " << modbus_strerror(errno);
      };
      auto ownBits = [&](const uint8_t* bits) {
        uint16_t value = 0;
        for (int k = 0; k < 3; ++k) value |= static_cast<uint16_t>(bits[first + k] ? 1 << k : 0);
        return value;
      };
      start.arrive_and_wait();
      for (int i = 0; i < kRequests; ++i) {
        uint8_t bits[12];
        uint16_t words[2];
        switch (random() % 8) {
          case 0: {
            const int k = static_cast<int>(random() % 3), on = static_cast<int>(random() % 2);
            check(modbus_write_bit(ctx, first + k, on) == 1, "write coil");
            mine = static_cast<uint16_t>(on ? mine | 1 << k : mine & ~(1 << k));
            break;
          }
          case 1: {
            mine = static_cast<uint16_t>(random() % 8);
            uint8_t values[3] = {uint8_t(mine & 1), uint8_t(mine >> 1 & 1), uint8_t(mine >> 2 & 1)};
            check(modbus_write_bits(ctx, first, 3, values) == 3, "write coils");
            break;
          }
          case 2:
            check(modbus_read_bits(ctx, 0, 12, bits) == 12 && ownBits(bits) == mine, "read coils");
            break;
          case 3:  // the card wires outputs to inputs
            check(modbus_read_input_bits(ctx, 0, 12, bits) == 12 && ownBits(bits) == mine, "read inputs");
            break;
          case 4:
            check(modbus_read_registers(ctx, 0, 2, words) == 2 && words[1] == 0 &&
                      (words[0] >> first & 7) == mine, "read output register");
            break;
          case 5:
            check(modbus_read_input_bits(ctx, 11, 2, bits) == -1 && errno == EMBXILADD, "address 0x02");
            break;
          case 6: {
            modbus_set_slave(ctx, 200);
            check(modbus_read_bits(ctx, 0, 12, bits) == -1 && errno == EMBXGTAR, "no unit 0x0B");
            modbus_set_slave(ctx, card + 1);
            break;
          }
          case 7:
            check(modbus_read_input_registers(ctx, 0, 1, words) == -1 && errno == EMBXILFUN, "function 0x01");
            break;
        }
      }
      finalBits[c] = mine;
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  for (int card = 0; card < kCards; ++card) {
    uint32_t expected = 0;
    for (int c = card; c < kClients; c += kCards) expected |= static_cast<uint32_t>(finalBits[c]) << 3 * (c / kCards);
    EXPECT_EQ(registerOf(card, 0), expected) << "card " << card;
  }
  const std::string log = serverLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 + 2 * kClients) << "one line per open and close:\n" << log;
  stopServer();
}

// Bad traffic on other connections, while one client keeps asking: the server closes what is
// not Modbus TCP and logs why, keeps a half frame waiting, and the client gets every answer.
TEST_F(ServeTest, MalformedTrafficHoldsUpNoOtherClient) {
  quennet({"sim", "add", "Rig A"});
  quennet({"write", "0", "4", "0x5A5"});
  startServer({"--idle-timeout", "30"});

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread steady([&] {
    modbus_t* ctx = client();
    modbus_set_slave(ctx, 1);
    while (!done) {
      uint8_t bits[12];
      if (modbus_read_input_bits(ctx, 0, 12, bits) == 12 && bits[0] == 1 && bits[1] == 0 && bits[2] == 1) ++answered;
      else ++failed;
    }
    modbus_close(ctx);
    modbus_free(ctx);
  });

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;  // what the server's close line says
  };
  std::vector<uint8_t> noise(4096);
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  noise[2] = 0x13;  // a protocol id that is not 0, as most noise has
  const std::vector<Bad> closed = {
      {"MBAP length 0", {0, 1, 0, 0, 0, 0, 1, 2}, "MBAP length 0 is outside 2 to 254"},
      {"MBAP length 65535", {0, 1, 0, 0, 0xFF, 0xFF, 1, 2, 0, 0, 0, 12}, "MBAP length 65535 is outside"},
      {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 2, 0, 0, 0, 12}, "protocol id 0x0001 is not Modbus"},
      {"random bytes", noise, "protocol id 0x13"},
      {"an exception as a request", {0, 1, 0, 0, 0, 3, 1, 0x82, 2}, "function code 0x82 is not a request"},
  };
  std::vector<int> open;
  for (const Bad& bad : closed) {
    const int fd = rawConnection();
    ASSERT_EQ(send(fd, bad.bytes.data(), bad.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.bytes.size()));
    EXPECT_TRUE(closedByServer(fd)) << bad.name;
    EXPECT_TRUE(logShows(bad.logged)) << bad.name << "\n" << serverLog();
    close(fd);
  }
  // Half a frame, and a client that says nothing: both wait, holding nothing up.
  const int half = rawConnection();
  const uint8_t halfFrame[] = {0, 9, 0, 0, 0, 6, 1, 2};
  ASSERT_EQ(send(half, halfFrame, sizeof halfFrame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof halfFrame));
  const int silent = rawConnection();
  // A frame whose PDU is too short for its function is a Modbus error, not a broken stream.
  const int shortPdu = rawConnection();
  const uint8_t shortRead[] = {0, 7, 0, 0, 0, 4, 1, 2, 0, 0};
  ASSERT_EQ(send(shortPdu, shortRead, sizeof shortRead, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof shortRead));
  uint8_t answer[16];
  ASSERT_EQ(recv(shortPdu, answer, sizeof answer, 0), 9);
  EXPECT_EQ(std::vector<uint8_t>(answer, answer + 9), (std::vector<uint8_t>{0, 7, 0, 0, 0, 3, 1, 0x82, 0x03}));

  const int before = answered;
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(answered, before) << "the steady client got no answer while a half frame waited";
  // The rest of the half frame gets its answer.
  const uint8_t rest[] = {0, 0, 0, 12};
  ASSERT_EQ(send(half, rest, sizeof rest, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rest));
  ASSERT_EQ(recv(half, answer, sizeof answer, 0), 11);
  EXPECT_EQ(std::vector<uint8_t>(answer, answer + 11), (std::vector<uint8_t>{0, 9, 0, 0, 0, 5, 1, 2, 2, 0xA5, 0x05}));

  done = true;
  steady.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 0);
  for (int fd : {half, silent, shortPdu}) close(fd);
  ASSERT_TRUE(serverAlive()) << serverLog();
  stopServer();
}

// A coil write on a remote card is answered once the device answered it: an echo when it took
// the word, 0x04 when it refused it, 0x0B when it never answered; meanwhile another client
// is served as usual.
struct RemoteCoilWrite {
  const char* name;
  RawDevice::Options device;
  bool silentOnceUp;   // the device stops answering after the server first reached it
  int error;           // of the client's write; 0: none
  uint32_t coils;      // what the device holds after it
};

void PrintTo(const RemoteCoilWrite& write, std::ostream* out) { *out << write.name; }

class RemoteCoilWriteTest : public ServeTest, public ::testing::WithParamInterface<RemoteCoilWrite> {};

TEST_P(RemoteCoilWriteTest, IsAnsweredAsTheDeviceAnswered) {
  const RemoteCoilWrite& p = GetParam();
  RawDevice device;
  ASSERT_TRUE(device.start(p.device));
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << device.port() << "  1  0x0FC0  Rig\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  quennet({"sim", "add", "Sim"});  // card 1, unit 2
  startServer();

  modbus_t* writer = client();
  modbus_t* reader = client();
  modbus_set_response_timeout(writer, 5, 0);
  modbus_set_slave(writer, 1);
  modbus_set_slave(reader, 2);
  uint8_t bits[12] = {};
  ASSERT_EQ(modbus_read_bits(writer, 0, 12, bits), 12) << "the server reaches the device";
  if (p.silentOnceUp) device.silent(true);

  std::thread slowWrite([&] {
    const int written = modbus_write_bit(writer, 3, 1);
    EXPECT_EQ(written < 0 ? errno : 0, p.error) << modbus_strerror(errno);
  });
  // The other client is not held up by the write waiting for the device.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(modbus_read_input_bits(reader, 0, 12, bits), 12) << modbus_strerror(errno);
  slowWrite.join();
  if (p.silentOnceUp) device.silent(false);
  EXPECT_EQ(device.coils(), p.coils);
  modbus_close(writer);
  modbus_free(writer);
  modbus_close(reader);
  modbus_free(reader);
  stopServer();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RemoteCoilWriteTest,
    ::testing::Values(
        RemoteCoilWrite{"Prompt", {}, false, 0, 0x008},
        RemoteCoilWrite{"Late300ms", {.delay = std::chrono::milliseconds(300)}, false, 0, 0x008},
        RemoteCoilWrite{"RefusesWrites", {.refuseWrites = true}, false, EMBXSFAIL, 0x000},
        RemoteCoilWrite{"SilentOnceUp", {}, true, EMBXGTAR, 0x000}),
    [](const auto& test) { return std::string(test.param.name); });

// The watchdog logs its trip once the device took the safe word, and that it could not
// while the device refuses it.
TEST_F(ServeTest, WatchdogTripOnARemoteCardIsLoggedOnlyOnceTaken) {
  RawDevice device;
  ASSERT_TRUE(device.start({}));
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << device.port() << "  1  0x0FC0  Rig\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  startServer({"--watchdog", "0.3", "--safe-word", "0x0F0"});
  modbus_t* writer = client();
  modbus_set_slave(writer, 1);
  ASSERT_EQ(modbus_write_bit(writer, 3, 1), 1) << modbus_strerror(errno);
  device.refuseWrites(true);
  EXPECT_TRUE(logShows("watchdog: card 0 did not take the safe word 0x0F0 (the device refused the write: "
                       "exception 0x04")) << serverLog();
  EXPECT_EQ(serverLog().find("outputs 0-11 set to"), std::string::npos) << serverLog();
  EXPECT_EQ(device.coils(), 0x008u);
  device.refuseWrites(false);
  EXPECT_TRUE(logShows("watchdog: no request for card 0 in 0.3 s: outputs 0-11 set to 0x0F0")) << serverLog();
  EXPECT_EQ(device.coils(), 0x0F0u);
  modbus_close(writer);
  modbus_free(writer);
  stopServer();
}

// CPU seconds a process has used.
double cpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k)
    if (k >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long countOf(const std::string& text, const std::string& what) {
  long count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Out of descriptors, the server neither spins nor fills its log, and keeps serving the
// clients it has: 20 clients reading steadily, then 40 more that connect and wait, under a
// limit of 40 open files set before the start (the server sees it and refuses the rest) or
// lowered under the server's feet (accept fails with EMFILE).
struct FileLimit {
  const char* name;
  int atStart;       // the limit the server starts under; 0: the usual one
  bool lowerLater;   // then lowered to the descriptors it holds
  const char* logged;
};

void PrintTo(const FileLimit& limit, std::ostream* out) { *out << limit.name; }

class FileLimitTest : public ServeTest, public ::testing::WithParamInterface<FileLimit> {};

TEST_P(FileLimitTest, NeitherSpinsNorFloodsTheLog) {
  const FileLimit& p = GetParam();
  quennet({"sim", "add", "Rig"});
  quennet({"write", "0", "4", "0x5"});
  startServer({"--max-per-client", "100"}, p.atStart);

  constexpr int kSteady = 20, kExtra = 40;
  std::atomic<int> failed{0}, answered{0};
  std::atomic<bool> done{false};
  std::barrier connected(kSteady + 1);
  std::vector<std::thread> steady;
  for (int c = 0; c < kSteady; ++c)
    steady.emplace_back([&] {
      modbus_t* ctx = client();
      modbus_set_slave(ctx, 1);
      connected.arrive_and_wait();
      uint8_t bits[12];
      while (!done) {
        if (modbus_read_input_bits(ctx, 0, 12, bits) == 12 && bits[0] == 1) ++answered;
        else ++failed;
        std::this_thread::sleep_for(20ms);
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  connected.arrive_and_wait();
  ASSERT_TRUE(logShows(", 20 open)")) << serverLog();
  if (p.lowerLater) {
    const auto held = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server_) + "/fd"),
                                    std::filesystem::directory_iterator());
    const rlimit limit{static_cast<rlim_t>(held), static_cast<rlim_t>(held)};
    ASSERT_EQ(prlimit(server_, RLIMIT_NOFILE, &limit, nullptr), 0);
  }
  const double cpuBefore = cpuSeconds(server_);
  std::vector<int> extra;
  for (int c = 0; c < kExtra; ++c) extra.push_back(rawConnection());
  std::this_thread::sleep_for(3s);
  const double cpu = cpuSeconds(server_) - cpuBefore;
  done = true;
  for (auto& thread : steady) thread.join();
  for (int fd : extra) close(fd);

  EXPECT_EQ(failed.load(), 0) << serverLog();
  EXPECT_GT(answered.load(), kSteady * 50);
  // A spinning server burns a whole core.
  EXPECT_LT(cpu, 1.0) << "CPU seconds in 3 s";
  const std::string log = serverLog();
  EXPECT_TRUE(logShows(p.logged)) << log;
  EXPECT_LT(countOf(log, "refused"), 12) << "at most one line a second per kind of refusal:\n" << log;
  ASSERT_TRUE(serverAlive()) << log;
  stopServer();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileLimitTest,
    ::testing::Values(FileLimit{"FortyAtStart", 40, false, "refused: the limit of open files leaves room for"},
                      FileLimit{"LoweredUnderTheServer", 0, true, "refused: no descriptor is left to serve it: Too many open files"}),
    [](const auto& test) { return std::string(test.param.name); });

// With room for no connection at all, the start-up says so and how to raise the limit; the
// refusals that come before the server stops are all counted in the log, the last ones too.
TEST_F(ServeTest, NoRoomForClientsIsSaidAtTheStart) {
  quennet({"sim", "add", "Rig"});
  startServer({}, 12);
  EXPECT_TRUE(logShows("the limit of 12 open files leaves room for 0 connections, not 128 (--max-clients): "
                       "raise it with LimitNOFILE= in the unit, or ulimit -n")) << serverLog();
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(closedByServer(rawConnection()));
  stopServer();
  const std::string log = serverLog();
  EXPECT_EQ(countOf(log, "refused: the limit of open files leaves room for 0 connections"), 2) << log;
  EXPECT_NE(log.find("2 more connections refused: the limit of open files leaves room for 0 connections"),
            std::string::npos) << log;
}

// One user holding every connection it can, from an address of its own, keeps no other user
// out: programs of this machine count per user, whatever loopback address they come from.
// The hog's sockets are made as user nobody (their owner is the file system uid of the
// thread that makes them).
TEST_F(ServeTest, OneUserCannotTakeEveryPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of another user";
  quennet({"sim", "add", "Rig"});
  startServer({"--max-per-client", "8", "--max-clients", "20"});
  std::vector<int> hog;
  std::thread([&] {
    setfsuid(65534);
    for (int c = 0; c < 20; ++c) hog.push_back(rawConnection("127.0.0.2"));
  }).join();
  for (int c = 8; c < 20; ++c) EXPECT_TRUE(closedByServer(hog[c])) << "connection " << c << " from 127.0.0.2";
  EXPECT_TRUE(logShows("connected (user nobody")) << serverLog();
  EXPECT_TRUE(logShows("refused: user nobody has the limit of 8 connections (--max-per-client)")) << serverLog();
  modbus_t* ctx = client();  // root, from 127.0.0.1
  modbus_set_slave(ctx, 1);
  uint8_t bits[12];
  EXPECT_EQ(modbus_read_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
  modbus_close(ctx);
  modbus_free(ctx);
  for (int fd : hog) close(fd);
  stopServer();
}

// A flood of connects waiting all at once: the server takes them a few at a time and serves
// its client between, rather than accepting every one before anyone gets an answer.
TEST_F(ServeTest, AFloodOfConnectsIsTakenInTurnWithTheClients) {
  constexpr int kFlood = 990;  // under --max-clients
  quennet({"sim", "add", "Rig"});
  startServer({"--max-clients", "1000", "--max-per-client", "1000"});
  modbus_t* ctx = client();
  modbus_set_slave(ctx, 1);
  ASSERT_EQ(kill(server_, SIGSTOP), 0);
  std::vector<int> flood;
  for (int c = 0; c < kFlood; ++c) flood.push_back(rawConnection("127.0.0.2"));
  // The client's request waits beside the flood, sent while the server is stopped: with
  // bounded accepts it is answered long before the last of the flood is accepted.
  long acceptedWhenAnswered = -1;
  std::thread request([&] {
    uint8_t bits[12];
    EXPECT_EQ(modbus_read_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
    acceptedWhenAnswered = countOf(serverLog(), "127.0.0.2");
  });
  std::this_thread::sleep_for(100ms);  // the request is in the server's socket
  ASSERT_EQ(kill(server_, SIGCONT), 0);
  request.join();
  EXPECT_LT(acceptedWhenAnswered, kFlood) << "the client waited for the whole flood";
  EXPECT_TRUE(logShows(std::to_string(kFlood + 1) + " open)")) << "the whole flood is accepted in the end";
  modbus_close(ctx);
  modbus_free(ctx);
  for (int fd : flood) close(fd);
  stopServer();
}

// Many connections, half of them going quiet: exactly the quiet ones run into the idle
// timeout, however the two halves were accepted, and the others are answered throughout.
TEST_F(ServeTest, OnlyTheQuietOnesOfManyConnectionsTimeOut) {
  constexpr int kConnections = 256;
  quennet({"sim", "add", "Rig"});
  quennet({"write", "0", "4", "0x5A5"});
  startServer({"--idle-timeout", "2", "--max-clients", "300", "--max-per-client", "300"});
  // Read 12 discrete inputs of unit 1 on a raw connection; whether the right answer came.
  auto ask = [](int fd, uint8_t id) {
    const uint8_t request[] = {0, id, 0, 0, 0, 6, 1, 0x02, 0, 0, 0, 12};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    uint8_t answer[11];
    size_t have = 0;
    pollfd polled{fd, POLLIN, 0};
    while (have < sizeof answer && poll(&polled, 1, 2000) == 1) {
      const ssize_t n = recv(fd, answer + have, sizeof answer - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return have == sizeof answer && answer[1] == id && answer[7] == 0x02 && answer[9] == 0xA5 && answer[10] == 0x05;
  };
  std::vector<int> connections;
  for (int c = 0; c < kConnections; ++c) connections.push_back(rawConnection());
  for (int c = 0; c < kConnections; ++c) EXPECT_TRUE(ask(connections[c], 1)) << "connection " << c;
  // The even ones go quiet; the odd ones, accepted among them, keep asking well within the
  // timeout until every quiet one should have been closed.
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  for (uint8_t round = 2; std::chrono::steady_clock::now() < until; ++round) {
    for (int c = 1; c < kConnections; c += 2) ASSERT_TRUE(ask(connections[c], round)) << "connection " << c;
    std::this_thread::sleep_for(250ms);
  }
  for (int c = 0; c < kConnections; c += 2) EXPECT_TRUE(closedByServer(connections[c])) << "connection " << c;
  for (int c = 1; c < kConnections; c += 2) EXPECT_TRUE(ask(connections[c], 1)) << "connection " << c;
  EXPECT_EQ(countOf(serverLog(), "closed: no request for 2 s"), kConnections / 2) << serverLog();
  for (int fd : connections) close(fd);
  stopServer();
}

// A log nobody reads, then one whose reader left (quennet serve 2>&1 | head -1): lines are
// dropped and counted, clients are served all along, and the server stops only when told.
TEST_F(ServeTest, ALogThatCannotBeWrittenEndsNothing) {
  quennet({"sim", "add", "Rig"});
  int pipe[2];
  ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
  fcntl(pipe[0], F_SETPIPE_SZ, 16384);  // a few lines' worth of pages
  server_ = spawnProgram(QUENNET_TOOL, {"serve", "--listen", "127.0.0.1:0"}, "/dev/null", "", pipe[1]);
  close(pipe[1]);
  char first[64] = {};
  for (size_t got = 0; got < sizeof first - 1 && (got == 0 || first[got - 1] != '\n'); ++got)
    ASSERT_EQ(::read(pipe[0], first + got, 1), 1);
  ASSERT_EQ(sscanf(first, "quennet: listening on 127.0.0.1:%d", &port_), 1) << first;

  auto connectAndRead = [&] {
    modbus_t* ctx = client();
    modbus_set_slave(ctx, 1);
    uint8_t bits[12];
    EXPECT_EQ(modbus_read_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
    modbus_close(ctx);
    modbus_free(ctx);
  };
  for (int i = 0; i < 300; ++i) connectAndRead();  // 600 lines: more than the pipe holds
  // Read what the pipe holds, and what comes after it, until the count shows.
  std::string read;
  const std::regex dropped("quennet: [0-9]+ log lines? could not be written\n");
  pollfd readable{pipe[0], POLLIN, 0};
  for (int i = 0; i < 50 && !std::regex_search(read, dropped); ++i) {
    char bytes[4096];
    while (poll(&readable, 1, 100) == 1) {
      const ssize_t n = ::read(pipe[0], bytes, sizeof bytes);
      if (n <= 0) break;
      read.append(bytes, static_cast<size_t>(n));
    }
    connectAndRead();
  }
  EXPECT_TRUE(std::regex_search(read, dropped)) << read;

  close(pipe[0]);  // the reader leaves
  for (int i = 0; i < 5; ++i) connectAndRead();
  ASSERT_TRUE(serverAlive());
  stopServer();
}

// Users of this machine with --allow-group: root and the group's members are served, any
// other user is refused, by the owner of the client's socket. Real users run mbpoll.
class AllowGroupTest : public ServeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users";
    ServeTest::SetUp();
    const std::string tag = std::to_string(getpid());
    group_ = "qnserve" + tag;
    member_ = "qnin" + tag;
    stranger_ = "qnout" + tag;
    ASSERT_EQ(system(("groupadd " + group_).c_str()), 0);
    ASSERT_EQ(system(("useradd -M -N -G " + group_ + " " + member_).c_str()), 0);
    ASSERT_EQ(system(("useradd -M -N " + stranger_).c_str()), 0);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    ServeTest::TearDown();
    // Best effort, as SetUp may have stopped before making them (and with FORTIFY, a bare
    // system() whose result is dropped is a warning even through a (void) cast).
    auto removeQuietly = [](const std::string& command) { return system((command + " 2>/dev/null").c_str()); };
    for (const std::string& ns : {server_ns_, client_ns_})
      if (!ns.empty()) removeQuietly("ip netns del " + ns);
    for (const std::string& user : {member_, stranger_}) removeQuietly("userdel " + user);
    removeQuietly("groupdel " + group_);
  }

  // mbpoll reads the inputs of unit 1 as that user; true when it got them.
  bool readsAs(const std::string& user) {
    const std::vector<std::string> mbpoll = {"mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-a", "1", "-0",
                                             "-t", "1", "-r", "0", "-c", "12", "-1", "-o", "2", "127.0.0.1"};
    std::vector<std::string> args = mbpoll;
    std::string program = "mbpoll";
    if (user != "root") {
      program = "runuser";
      args.insert(args.begin(), {"-u", user, "--"});
    } else {
      args.erase(args.begin());
    }
    const pid_t pid = spawnProgram(program, args, folder_ + "/mbpoll.out", folder_ + "/mbpoll.err");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && slurp(folder_ + "/mbpoll.out").find("[0]:") != std::string::npos;
  }

  // The hostile client of the tests as that user (root: as ourselves), in a network
  // namespace when one is named; returns what it printed.
  std::string hostileAs(const std::string& user, std::vector<std::string> args, const std::string& netns = {}) {
    args.insert(args.begin(), {"/usr/bin/python3", HOSTILE_CLIENT});
    if (user != "root") args.insert(args.begin(), {"runuser", "-u", user, "--"});
    if (!netns.empty()) args.insert(args.begin(), {"ip", "netns", "exec", netns});
    const std::string program = args.front();
    args.erase(args.begin());
    const pid_t pid = spawnProgram(program, args, folder_ + "/hostile.out", folder_ + "/hostile.err");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(folder_ + "/hostile.err");
    return slurp(folder_ + "/hostile.out");
  }

  std::string group_, member_, stranger_;
  std::string server_ns_, client_ns_;  // made by a test, removed after it
};

TEST_F(AllowGroupTest, AdmitsRootAndMembersOnly) {
  quennet({"sim", "add", "Rig"});
  startServer({"--allow-group", group_});
  EXPECT_TRUE(readsAs("root")) << serverLog();
  EXPECT_TRUE(readsAs(member_)) << slurp(folder_ + "/mbpoll.err") << serverLog();
  EXPECT_TRUE(logShows("connected (user " + member_)) << serverLog();
  EXPECT_FALSE(readsAs(stranger_)) << serverLog();
  EXPECT_TRUE(logShows("refused: user " + stranger_ + " is neither root nor in --allow-group " + group_)) << serverLog();
  stopServer();
}

// A client that sends a coil write and closes before the server accepts it cannot be told
// from the socket it left behind, whoever it was: refused, never taken for root. First with
// the server stopped, so that every close comes before the accept, over IPv4 and IPv6; then
// four processes at once against the running server, so that the closes fall anywhere.
TEST_F(AllowGroupTest, AClientThatClosesBeforeTheAcceptIsRefused) {
  quennet({"sim", "add", "Rig"});
  startServer({"--listen", "[::1]:0", "--allow-group", group_});
  std::smatch match;
  const std::string log = serverLog();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("listening on \\[::1\\]:(\\d+)"))) << log;
  const std::string v4 = std::to_string(port_), v6 = match[1];

  ASSERT_EQ(kill(server_, SIGSTOP), 0);
  for (const std::string& user : {stranger_, member_}) {
    hostileAs(user, {"send-close", "127.0.0.1", v4, "40"});
    hostileAs(user, {"send-close", "::1", v6, "40"});
  }
  ASSERT_EQ(kill(server_, SIGCONT), 0);
  EXPECT_TRUE(logShows("refused: it cannot be attributed to a user of this machine")) << serverLog();
  std::vector<std::thread> hostile;
  for (int process = 0; process < 4; ++process)
    hostile.emplace_back([&, process] {
      const bool v6Client = process % 2;
      // Each client reports nothing: the log says what got in.
      [[maybe_unused]] const int status = system(("runuser -u " + stranger_ + " -- /usr/bin/python3 " HOSTILE_CLIENT " send-close " +
                    (v6Client ? "::1 " + v6 : "127.0.0.1 " + v4) + " 20").c_str());
    });
  for (auto& thread : hostile) thread.join();
  EXPECT_TRUE(readsAs(member_)) << serverLog();  // and after it all, the log is complete
  EXPECT_EQ(registerOf(0, 0), 0u) << "a refused client switched an output";
  const std::string after = serverLog();
  EXPECT_EQ(countOf(after, "connected ("), 1) << "only the member's read is served:\n" << after;
  EXPECT_EQ(countOf(after, "user root"), 0) << after;
  stopServer();
}

// A client in another network namespace, over a veth pair with link-local addresses, whose
// source port is the server's listening port: the kernel's lookup of that address and port
// finds the server's own listener, which is not the connection's other end, so it is
// refused. The server runs in a namespace of the test's own too, listening on its loopback
// and on its end of the veth pair only; a member's client in the server's namespace shows
// that the door still opens there.
TEST_F(AllowGroupTest, AnotherNetworkNamespaceIsRefused) {
  const std::string tag = std::to_string(getpid() % 100000);
  server_ns_ = "qnsrv" + tag;
  client_ns_ = "qncli" + tag;
  if (system(("ip netns add " + server_ns_ + " 2>/dev/null").c_str()) != 0) {
    server_ns_.clear();
    GTEST_SKIP() << "this machine does not let the test make a network namespace (ip netns add)";
  }
  ASSERT_EQ(system(("ip netns add " + client_ns_).c_str()), 0);
  const std::string setup = "ip link add qv" + tag + "a netns " + server_ns_ + " type veth peer name qv" + tag +
                            "b netns " + client_ns_ + " && ip -n " + server_ns_ + " addr add 169.254.77.1/16 dev qv" +
                            tag + "a && ip -n " + client_ns_ + " addr add 169.254.77.2/16 dev qv" + tag +
                            "b && ip -n " + server_ns_ + " link set qv" + tag + "a up && ip -n " + client_ns_ +
                            " link set qv" + tag + "b up && ip -n " + server_ns_ + " link set lo up";
  ASSERT_EQ(system(setup.c_str()), 0);
  quennet({"sim", "add", "Rig"});
  server_ = spawnProgram("ip", {"netns", "exec", server_ns_, QUENNET_TOOL, "serve", "--listen", "127.0.0.1:1502",
                                "--listen", "169.254.77.1:1502", "--allow-group", group_},
                         "/dev/null", logPath());
  ASSERT_TRUE(logShows("listening on 169.254.77.1:1502")) << serverLog();
  EXPECT_EQ(hostileAs("root", {"from-port", "169.254.77.1", "1502", "1502"}, client_ns_), "closed\n");
  EXPECT_TRUE(logShows("169.254.77.2:1502 refused: it cannot be attributed to a user of this machine")) << serverLog();
  EXPECT_EQ(hostileAs(member_, {"from-port", "127.0.0.1", "1502", "0"}, server_ns_), "answered\n") << serverLog();
  EXPECT_EQ(countOf(serverLog(), "connected ("), 1) << serverLog();
  stopServer();
}

// Local peers count per user and remote ones per address: one user holding connections
// from 128 loopback addresses gets no more than its share, and another user is served. With
// no share below the total, the newest connection of the user holding the most makes room.
TEST_F(AllowGroupTest, OneUserFromManyAddressesKeepsNoOtherOut) {
  quennet({"sim", "add", "Rig"});
  const struct {
    std::vector<std::string> options;
    const char* held;
    std::string logged;
  } cases[] = {
      {{}, "held 64", "refused: user " + stranger_ + " has the limit of 64 connections (--max-per-client)"},
      {{"--max-per-client", "128"}, "held 128",
       "closed: to make room for user " + member_ + ", as user " + stranger_ + " holds the most connections"},
  };
  for (const auto& c : cases) {
    startServer(c.options);
    // The hog keeps its connections until its standard input ends.
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, input[0], 0);
    posix_spawn_file_actions_addopen(&files, 1, (folder_ + "/hog.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string port = std::to_string(port_);
    const char* argv[] = {"runuser", "-u", stranger_.c_str(), "--", "/usr/bin/python3", HOSTILE_CLIENT, "hold",
                          "127.0.0.1", port.c_str(), "128", nullptr};
    pid_t hog = -1;
    ASSERT_EQ(posix_spawnp(&hog, "runuser", &files, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    close(input[0]);
    bool holding = false;
    for (int i = 0; i < 500 && !holding; ++i) {
      holding = slurp(folder_ + "/hog.out").find("held") != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(slurp(folder_ + "/hog.out").find(c.held), std::string::npos) << slurp(folder_ + "/hog.out") << serverLog();
    EXPECT_TRUE(readsAs(member_)) << slurp(folder_ + "/mbpoll.err") << serverLog();
    EXPECT_TRUE(logShows(c.logged)) << serverLog();
    close(input[1]);
    waitpid(hog, nullptr, 0);
    stopServer();
    port_ = 0;
  }
}

// SIGHUP takes up the cards afresh without dropping a connection: a replaced bank, which the
// old card reads as gone (0x04), is served on the same connection after it.
TEST_F(ServeTest, SighupTakesUpAReplacedBank) {
  quennet({"sim", "add", "Old"});
  quennet({"write", "0", "4", "0x1"});
  startServer();
  modbus_t* ctx = client();
  modbus_set_slave(ctx, 1);
  uint8_t bits[12];
  ASSERT_EQ(modbus_read_input_bits(ctx, 0, 12, bits), 12);
  EXPECT_EQ(bits[0], 1);
  quennet({"sim", "reset"});
  quennet({"sim", "add", "New"});
  quennet({"write", "0", "4", "0x2"});
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = modbus_read_input_bits(ctx, 0, 12, bits) == -1 && errno == EMBXSFAIL;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the old card answers 0x04 once its bank is replaced";
  ASSERT_EQ(kill(server_, SIGHUP), 0);
  EXPECT_TRUE(logShows("SIGHUP: took up the cards afresh: 1 now")) << serverLog();
  ASSERT_EQ(modbus_read_input_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[1], 1);
  EXPECT_EQ(countOf(serverLog(), "closed"), 0) << serverLog();
  modbus_close(ctx);
  modbus_free(ctx);
  stopServer();
}

// A reload stalls no client. SIGHUP lets go of the links to a device that answers in 900 ms
// and to a host whose name never resolves (a name server of the test's own that never
// answers, given to the server through a resolv.conf of its own mount namespace), and
// contacts both afresh; meanwhile a client reading a simulated card waits hardly longer than
// when all is quiet (the margin is for a loaded machine; bench/run measures the true figure).
TEST_F(ServeTest, AReloadStallsNoClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a name server on port 53";
  const int nameServer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
  if (bind(nameServer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(nameServer);
    GTEST_SKIP() << "127.0.0.2:53 is taken: no silent name server";
  }
  std::ofstream(folder_ + "/resolv.conf") << "nameserver 127.0.0.2\noptions timeout:3 attempts:2\n";
  quennet({"sim", "add", "Rig"});
  RawDevice slow;
  ASSERT_TRUE(slow.start({.delay = std::chrono::milliseconds(900)}));
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << slow.port() << "  1  0x0FC0  Slow\n"
                                         << "modbus:quennet-test-never-resolves.example:1502  1  0x0FC0  Nameless\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  startServer({}, 0, "exec unshare -m sh -c 'mount --bind " + folder_ + "/resolv.conf /etc/resolv.conf && exec \"$0\" \"$@\"' \"$@\"");
  ASSERT_TRUE(logShows("serving every card (3 now)")) << serverLog();

  modbus_t* ctx = client();
  modbus_set_slave(ctx, 3);  // the simulated card, after the two remote ones
  auto longestWait = [&](auto until) {
    std::vector<double> waits;
    while (!until()) {
      uint8_t bits[12];
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(modbus_read_input_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(2ms);
    }
    std::sort(waits.begin(), waits.end());
    return std::pair(waits[waits.size() * 99 / 100], waits.back());
  };
  int quiet = 0;
  const auto [quietP99, quietLongest] = longestWait([&] { return ++quiet > 500; });
  ASSERT_EQ(kill(server_, SIGHUP), 0);
  const auto hangUp = std::chrono::steady_clock::now();
  const auto [reloadP99, reloadLongest] = longestWait([&] {
    return serverLog().find("SIGHUP: took up the cards afresh: 3 now") != std::string::npos &&
           std::chrono::steady_clock::now() - hangUp > 1s;
  });
  EXPECT_LT(reloadLongest, quietP99 + 250) << "ms; quiet: p99 " << quietP99 << ", longest " << quietLongest
                                           << "; during the reload: p99 " << reloadP99 << "\n" << serverLog();
  // The remote cards are served again once contacted: the slow one answers in time.
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 3, 0);
  uint8_t bits[12];
  EXPECT_EQ(modbus_read_input_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
  modbus_close(ctx);
  modbus_free(ctx);
  close(nameServer);
  stopServer();
}

// The watchdog watches the card that was written, not a number: after SIGHUP its watch goes
// on only on a card of the same identity. Card 0 "Rig A" is written; its bank is replaced
// (the card under number 0 is then "Bench B", or "Rig A" again) and a local user switches
// every output on before the reload.
TEST_F(ServeTest, TheWatchdogStaysOnItsCard) {
  // Long enough that the watch cannot run out before the reload, even on a loaded machine.
  constexpr auto kWatch = 6s;
  for (const bool sameCard : {false, true}) {
    SCOPED_TRACE(sameCard ? "the same card again" : "another card");
    quennet({"sim", "add", "Rig A"});
    startServer({"--watchdog", "6"});
    modbus_t* ctx = client();
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(modbus_write_bit(ctx, 3, 1), 1) << modbus_strerror(errno);
    const auto written = std::chrono::steady_clock::now();
    quennet({"sim", "reset"});
    quennet({"sim", "add", sameCard ? "Rig A" : "Bench B"});
    quennet({"write", "0", "0", "0xFFF"});
    ASSERT_EQ(kill(server_, SIGHUP), 0);
    ASSERT_TRUE(logShows("SIGHUP: took up the cards afresh")) << serverLog();
    ASSERT_LT(std::chrono::steady_clock::now() - written, kWatch) << "too slow a machine for this test";
    if (sameCard) {
      const std::string tripped = "watchdog: no request for card 0 in 6 s: outputs 0-11 set to 0x000";
      for (int i = 0; i < 100 && serverLog().find(tripped) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
      EXPECT_NE(serverLog().find(tripped), std::string::npos) << serverLog();
      EXPECT_EQ(registerOf(0, 0), 0u);
    } else {
      EXPECT_TRUE(logShows("watchdog: card 0 is \"Bench B\" now, not \"Rig A\": it is no longer watched"))
          << serverLog();
      std::this_thread::sleep_until(written + kWatch + 1s);
      EXPECT_EQ(registerOf(0, 0), 0xFFFu) << serverLog();
      EXPECT_EQ(serverLog().find("set to"), std::string::npos) << serverLog();
    }
    modbus_close(ctx);
    modbus_free(ctx);
    stopServer();
    port_ = 0;
    quennet({"sim", "reset"});
  }
}

// A coil write waiting for a slow device when SIGHUP comes is still answered: done, or 0x0B
// when the answer went with the old link; the connection goes on being served.
TEST_F(ServeTest, SighupWhileAWriteWaitsForItsDevice) {
  RawDevice device;
  ASSERT_TRUE(device.start({.delay = std::chrono::milliseconds(400)}));
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << device.port() << "  1  0x0FC0  Rig\n";
  setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
  startServer();
  modbus_t* ctx = client();
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 5, 0);
  uint8_t bits[12];
  ASSERT_EQ(modbus_read_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
  std::thread hangUp([&] {
    std::this_thread::sleep_for(100ms);
    kill(server_, SIGHUP);
  });
  const int written = modbus_write_bit(ctx, 3, 1);
  const int error = written < 0 ? errno : 0;
  hangUp.join();
  EXPECT_TRUE(error == 0 || error == EMBXGTAR) << modbus_strerror(error);
  EXPECT_TRUE(logShows("SIGHUP: took up the cards afresh: 1 now")) << serverLog();
  EXPECT_EQ(modbus_read_bits(ctx, 0, 12, bits), 12) << modbus_strerror(errno);
  modbus_close(ctx);
  modbus_free(ctx);
  stopServer();
}

// What the server says when it cannot do what was asked.
TEST_F(ServeTest, MessagesSayWhatWasAsked) {
  quennet({"sim", "add", "Rig"});
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const struct {
    std::string listen, said;
  } failures[] = {
      {"[::ffff:127.0.0.1]:" + port, "cannot listen on [::ffff:127.0.0.1]:" + port +
                                         ": Invalid argument; that is an IPv4 address written as IPv6: use --listen 127.0.0.1:" + port},
      {"127.0.0.1:" + port, "cannot listen on 127.0.0.1:" + port +
                                ": Address already in use; another server on that port? use --listen 127.0.0.1:PORT"},
  };
  for (const auto& failure : failures) {
    const pid_t pid = spawn({"serve", "--listen", failure.listen}, "/dev/null", logPath());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(serverLog().find(failure.said), std::string::npos) << serverLog();
  }
  close(taken);

  startServer({"--card", "9"});
  EXPECT_TRUE(logShows("there is no card 9 now: unit 10 answers exception 0x0B")) << serverLog();
  // A client that sends and never reads is closed, and the log says so.
  const int deaf = rawConnection();
  const uint8_t read[] = {0, 1, 0, 0, 0, 6, 10, 1, 0, 0, 0, 12};
  std::vector<uint8_t> requests;
  for (int i = 0; i < 4096; ++i) requests.insert(requests.end(), std::begin(read), std::end(read));
  fcntl(deaf, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 500 && serverLog().find("closed: it does not read") == std::string::npos; ++i) {
    (void)send(deaf, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(serverLog().find("closed: it does not read its answers"), std::string::npos) << serverLog();
  close(deaf);
  stopServer();
}

}  // namespace
