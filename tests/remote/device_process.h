// A Modbus TCP device for the tests: tests/remote/modbus_device.py (pymodbus) in a process of
// its own on 127.0.0.1, which a test can stop and start again on the same port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing.h"

class DeviceProcess {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free one
    int unit = 1;
    int firstInput = 0;
    int firstCoil = 0;
    uint32_t inputs = 0;  // the state the device starts in
    uint32_t coils = 0;
  };

  DeviceProcess() = default;
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;
  ~DeviceProcess() { stop(); }

  // Starts the device and waits until it listens; false (with a test failure) when it does not.
  bool start(const Options& options);
  // Kills the device at once, as a device that loses power.
  void stop();

  uint16_t port() const { return options_.port; }
  // The device's inputs and coils, bits 0 to 11, and the number of requests that wrote its
  // coils; through a client of its own.
  void setInputs(uint32_t word);
  uint32_t coils();
  int writes();

 private:
  std::string run(const std::string& command, const std::string& word);

  Options options_;
  pid_t pid_ = -1;
};

// Runs /usr/bin/python3 with arguments (the first one the interpreter itself) and its standard
// output on outFd; the pid, or -1.
pid_t spawnPython(std::vector<std::string> arguments, int outFd);

using testing_helpers::eventually;

// A port on 127.0.0.1 that nothing listens on, for a device that is not there yet.
uint16_t unusedPort();
