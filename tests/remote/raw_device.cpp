/*
 * Runs the Python device script as a child process and talks to it over a line-based control
 * connection. start() reads one "ready <port> <control port>" line from the child's stdout pipe
 * and then connects to the control port. stop() closes that connection, kills the child with
 * SIGKILL and reaps it. Every run-time setter and query goes through command(), which sends one
 * line and returns one reply line, keeping any bytes past that line in received_ for the next
 * call. A command on a stopped device records a test failure and returns an empty reply.
 */
#include "raw_device.h"

#include "device_process.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

const char* const kPython = "/usr/bin/python3";

// Builds the child's command line: interpreter, script, then each numeric option as a flag and
// value, with the delay in whole milliseconds; the boolean options follow as bare flags, only
// those that are set.
std::vector<std::string> deviceArguments(const RawDevice::Options& options) {
  std::vector<std::string> arguments = {
      kPython, RAW_DEVICE, "--host", options.host, "--port", std::to_string(options.port),
      "--unit", std::to_string(options.unit), "--di", std::to_string(options.firstInput),
      "--coil", std::to_string(options.firstCoil), "--inputs", std::to_string(options.inputs),
      "--coils", std::to_string(options.coils), "--delay", std::to_string(options.delay.count()),
      "--busy-every", std::to_string(options.busyEvery)};
  const std::pair<bool, const char*> flags[] = {{options.refuseWrites, "--refuse-writes"},
                                                {options.dropWrites, "--drop-writes"},
                                                {options.silent, "--silent"},
                                                {options.refuseConnections, "--refuse-connections"},
                                                {options.wrongUnit, "--wrong-unit"}};
  for (const auto& [on, flag] : flags)
    if (on) arguments.push_back(flag);
  return arguments;
}

// A connection to host:port, with a receive timeout so that a device that hangs fails the test
// instead of stopping it; -1 when there is none.
int connectTo(const std::string& host, unsigned port) {
  // Numeric host and service only, so no name lookup runs; a hostname makes getaddrinfo fail and
  // the call return -1. Only the first address found is tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  // With a 5 s receive timeout a recv on the control socket fails instead of blocking, which
  // command() reports as no reply.
  const timeval timeout{5, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

}  // namespace

bool RawDevice::start(const Options& options) {
  // stop() first, so starting a running device kills the old child and drops its control
  // connection and unread bytes.
  stop();
  options_ = options;
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return false;
  }
  pid_ = spawnPython(deviceArguments(options_), out[1]);
  // The parent closes its copy of the write end so that fgets sees end of file if the child exits
  // without writing the ready line.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[64] = "";
  unsigned port = 0, controlPort = 0;
  // The child reports both ports on one line, e.g. "ready 40213 40214"; a failed spawn, an early
  // end of file or any other line leaves ready false.
  const bool ready = pid_ > 0 && fgets(line, sizeof line, lines) &&
                     sscanf(line, "ready %u %u", &port, &controlPort) == 2;
  fclose(lines);
  if (ready) control_ = connectTo(options_.host, controlPort);
  if (!ready || control_ < 0) {
    ADD_FAILURE() << "the raw device did not start on port " << options_.port;
    stop();
    return false;
  }
  // The bound port replaces the requested one, so after starting with port 0 port() gives the
  // chosen port, and passing it back in Options asks for it again.
  options_.port = static_cast<uint16_t>(port);
  return true;
}

void RawDevice::stop() {
  if (control_ >= 0) close(control_);
  control_ = -1;
  received_.clear();
  // pid_ is positive only while a child runs; waiting after the kill reaps it, and a second stop()
  // does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RawDevice::command(const std::string& line) {
  const std::string sent = line + "\n";
  // MSG_NOSIGNAL keeps a closed control socket from raising SIGPIPE; a short send counts as a
  // failure.
  const bool sentAll =
      control_ >= 0 && send(control_, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
  if (!sentAll) {
    ADD_FAILURE() << "raw device: cannot send \"" << line << "\"";
    return {};
  }
  std::size_t end;
  // Reads until a newline is buffered; bytes past it stay in received_ for the next command.
  while ((end = received_.find('\n')) == std::string::npos) {
    char buffer[256];
    const ssize_t got = recv(control_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ADD_FAILURE() << "raw device: no reply to \"" << line << "\"";
      return {};
    }
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  std::string reply = received_.substr(0, end);
  received_.erase(0, end + 1);
  // A reply beginning with "error" fails the test but is still returned to the caller.
  EXPECT_NE(reply.rfind("error", 0), 0u) << "raw device: " << reply;
  return reply;
}

void RawDevice::setFlag(const char* flag, bool on) { command(std::string(flag) + (on ? " on" : " off")); }

void RawDevice::setDelay(std::chrono::milliseconds delay) { command("delay " + std::to_string(delay.count())); }
void RawDevice::refuseWrites(bool on) { setFlag("refuse-writes", on); }
void RawDevice::dropWrites(bool on) { setFlag("drop-writes", on); }
void RawDevice::silent(bool on) { setFlag("silent", on); }
void RawDevice::refuseConnections(bool on) { setFlag("refuse-connections", on); }
void RawDevice::wrongUnit(bool on) { setFlag("wrong-unit", on); }
void RawDevice::setInputs(uint32_t word) { command("inputs " + std::to_string(word)); }
void RawDevice::setBusyEvery(int n) { command("busy-every " + std::to_string(n)); }

// The reply is the coil word in hex, e.g. "3" for coils 0 and 1 on; an empty reply after a failure
// parses as 0.
uint32_t RawDevice::coils() { return static_cast<uint32_t>(std::strtoul(command("coils?").c_str(), nullptr, 16)); }

// atoi turns an empty reply from a failed command into 0.
int RawDevice::writes() { return std::atoi(command("writes?").c_str()); }
int RawDevice::writes(int coil) { return std::atoi(command("writes? " + std::to_string(coil)).c_str()); }

int RawDevice::requests() { return std::atoi(command("requests?").c_str()); }

int RawDevice::requests(int functionCode) {
  return std::atoi(command("requests? " + std::to_string(functionCode)).c_str());
}
