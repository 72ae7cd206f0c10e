// What the tests of the quennet binary share: running it as a user or a script does, with
// its own bank, and what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bank_testing.h"
#include "testing.h"

extern char** environ;

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

using testing_helpers::slurp;

// The binary as a user runs it.
class ToolTest : public BankTest {
 protected:
  // No boards unless a test makes some, whatever the machine has.
  void SetUp() override {
    BankTest::SetUp();
    setenv("QUENNET_SYSFS", (folder_ + "/sys").c_str(), 1);
    unsetenv("QUENNET_CONFIG");
    setenv("LC_ALL", "C.UTF-8", 1);
  }

  // Starts quennet with stdout and stderr going to files in the test's folder, or stdout
  // going to the file named (nullptr: stdout closed).
  pid_t start(const std::vector<std::string>& args, std::optional<const char*> out = std::nullopt) {
    std::vector<char*> argv{const_cast<char*>(QUENNET_TOOL)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!out)
      posix_spawn_file_actions_addopen(&files, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else if (*out)
      posix_spawn_file_actions_addopen(&files, 1, *out, O_WRONLY, 0);
    else
      posix_spawn_file_actions_addclose(&files, 1);
    posix_spawn_file_actions_addopen(&files, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QUENNET_TOOL, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }

  Outcome finish(pid_t pid) {
    int status = 0;
    Outcome run;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = slurp(outPath());
    run.err = slurp(errPath());
    return run;
  }

  Outcome quennet(const std::vector<std::string>& args, std::optional<const char*> out = std::nullopt) {
    return finish(start(args, out));
  }

  std::string outPath() const { return folder_ + "/out"; }
  std::string errPath() const { return folder_ + "/err"; }
};

// Waits up to 10 s for the process to catch SIGINT, as watch, monitor, record and pulse do
// before they look at the card; then a little longer for their first look. A fixed sleep is
// too short for a sanitized build on a loaded machine.
inline bool waitUntilCatchingStops(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      if (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits up to 10 s for the file to hold that many lines.
inline bool waitForLines(const std::string& path, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = slurp(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
