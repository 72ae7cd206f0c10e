/*
 * Runs a Python Modbus device script as child processes for the remote-card tests. start launches
 * the script's "serve" command and reads the port it listens on from its first output line, "ready
 * N". run launches the same script with another command and the saved options, and returns what it
 * prints. setInputs, coils and writes are built on run, so start must come first for them to reach
 * a running device. stop kills and reaps the server.
 */
#include "device_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const kPython = "/usr/bin/python3";

// The command is argv[2], after the interpreter and the script path, and every command gets the
// same options as the server.
std::vector<std::string> deviceArguments(const std::string& command, const DeviceProcess::Options& options) {
  return {kPython, MODBUS_DEVICE, command, "--host", options.host, "--port", std::to_string(options.port),
          "--unit", std::to_string(options.unit), "--di", std::to_string(options.firstInput),
          "--coil", std::to_string(options.firstCoil), "--inputs", std::to_string(options.inputs),
          "--coils", std::to_string(options.coils)};
}


}  // namespace

// Only standard output is redirected, to outFd; a failed spawn returns -1, because posix_spawn
// reports errors through its return value.
pid_t spawnPython(std::vector<std::string> arguments, int outFd) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, outFd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, kPython, &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

bool DeviceProcess::start(const Options& options) {
  stop();
  options_ = options;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return false;
  }
  pid_ = spawnPython(deviceArguments("serve", options_), out[1]);
  // The parent closes its write end so that fgets sees end of file, instead of blocking, if the
  // child exits without printing.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[64] = "";
  unsigned port = 0;
  // Ready only if the spawn worked and the first line parses as "ready" and a port; a line longer
  // than 63 characters is split by fgets.
  const bool ready = pid_ > 0 && fgets(line, sizeof line, lines) && sscanf(line, "ready %u", &port) == 1;
  // fclose also closes out[0], since fdopen took it over.
  fclose(lines);
  if (!ready) {
    ADD_FAILURE() << "the pymodbus device did not start on port " << options_.port;
    stop();
    return false;
  }
  // The reported port replaces the one asked for, so later commands pass the port the device
  // printed.
  options_.port = static_cast<uint16_t>(port);
  return true;
}

void DeviceProcess::stop() {
  if (pid_ <= 0) return;
  // The server is killed and then reaped, and resetting pid_ makes a second stop do nothing.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string DeviceProcess::run(const std::string& command, const std::string& word) {
  int out[2];
  if (pipe(out) != 0) return {};
  std::vector<std::string> arguments = deviceArguments(command, options_);
  // The value goes right after the command, as in "set-inputs 5 --host ...".
  if (!word.empty()) arguments.insert(arguments.begin() + 3, word);
  const pid_t pid = spawnPython(arguments, out[1]);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = -1;
  // A failed spawn leaves status at -1, which WIFEXITED rejects, so the expectation below fails.
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "modbus_device.py " << command;
  return text;
}

void DeviceProcess::setInputs(uint32_t word) { run("set-inputs", std::to_string(word)); }

// The script's output is parsed as hex; std::stoul throws if the output holds no number.
uint32_t DeviceProcess::coils() { return static_cast<uint32_t>(std::stoul(run("coils", ""), nullptr, 16)); }

int DeviceProcess::writes() { return std::stoi(run("writes", "")); }

uint16_t unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free loopback port, which
  // getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}
