// A remote card served by our own 'quennet serve': a loopback simulated card on the serving
// side, reached over 127.0.0.1, behaves like the same card reached through the bank.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "Quennet.h"
#include "bank.h"
#include "bank_testing.h"
#include "device_process.h"
#include "numbering.h"
#include "testing.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

using testing_helpers::slurp;

class ServedCardTest : public BankTest {
 protected:
  void SetUp() override {
    BankTest::SetUp();
    setenv("QUENNET_CONFIG", (folder_ + "/cards.conf").c_str(), 1);
    quennet::lookAgain();
  }
  void TearDown() override {
    quennet::lookAgain();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    BankTest::TearDown();
  }

  // 'quennet serve' on a port of the system's choosing, serving this test's bank and no
  // board table of its own (which would name the server itself); returns the port.
  int startServer() {
    std::ofstream(folder_ + "/server.conf") << "";
    std::vector<std::string> env;
    for (char** variable = environ; *variable; ++variable)
      if (!std::string_view(*variable).starts_with("QUENNET_CONFIG=")) env.emplace_back(*variable);
    env.push_back("QUENNET_CONFIG=" + folder_ + "/server.conf");
    std::vector<char*> envp;
    for (auto& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string tool = QUENNET_TOOL, serve = "serve", listen = "--listen", address = "127.0.0.1:0";
    char* argv[] = {tool.data(), serve.data(), listen.data(), address.data(), nullptr};
    const std::string log = folder_ + "/serve.log";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&server_, QUENNET_TOOL, &files, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 500; ++i) {
      std::smatch match;
      const std::string text = slurp(log);
      if (std::regex_search(text, match, listening)) return std::stoi(match[1]);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "quennet serve did not listen: " << slurp(log);
    return 0;
  }

  pid_t server_ = -1;
};

// Card 0 is the served card over the network, card 1 the same card through the bank.
TEST_F(ServedCardTest, ALoopbackCardServedOverModbusBehavesLikeTheLocalOne) {
  addCard("Rig L", quennet::kLoopback);
  const int port = startServer();
  ASSERT_NE(port, 0);
  std::ofstream(folder_ + "/cards.conf") << "modbus:127.0.0.1:" << port << "  1  0x0FC0  Served\n";
  quennet::lookAgain();
  ASSERT_EQ(GetNumCards(), 2);
  uint32_t id = 0;
  char name[256];
  uint32_t size = sizeof name;
  ASSERT_EQ(QueryCardInfo(0, &id, nullptr, &size, name), 1u);
  EXPECT_EQ(std::string(name), "Served 127.0.0.1:" + std::to_string(port) + "/1");

  const auto same = [](uint32_t offset) { return RelInPortL(0, offset) == RelInPortL(1, offset); };
  // Written over the network: the local card's outputs, and through its loopback its inputs.
  ASSERT_EQ(RelOutPortL(0, 0, 0x5A5), 1u);
  EXPECT_TRUE(eventually([] { return RelInPortL(1, 0) == 0x5A5 && RelInPortL(1, 4) == 0x5A5; }));
  EXPECT_TRUE(eventually([&] { return RelInPortL(0, 4) == 0x5A5 && same(0) && same(4); }));
  // Written locally: the remote card follows.
  ASSERT_EQ(RelOutPortL(1, 4, 0x00A), 1u);
  ASSERT_EQ(RelOutPortL(1, 0, 0x801), 1u);
  EXPECT_TRUE(eventually([] { return RelInPortL(0, 0) == 0x801 && RelInPortL(0, 4) == 0x80B; }));
  EXPECT_TRUE(same(0) && same(4));

  // The server gone: the remote card reads 0 and refuses writes; the local one is untouched.
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
  server_ = -1;
  EXPECT_TRUE(eventually([] { return RelInPortL(0, 4) == 0; }, 1500ms));
  EXPECT_EQ(RelOutPortL(0, 0, 0xFFF), 0u);
  EXPECT_EQ(RelInPortL(1, 0), 0x801u);
}

}  // namespace
