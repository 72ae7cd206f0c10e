// A Modbus TCP device for the tests that misbehaves as real devices do: tests/remote/raw_device.py
// in a process of its own, its misbehaviours set at start and changed at run time through its
// control port. Each call returns once the device has applied it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

class RawDevice {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // an address: 127.0.0.1 or ::1
    uint16_t port = 0;               // 0: a free one
    int unit = 1;
    int firstInput = 0;
    int firstCoil = 0;
    uint32_t inputs = 0;  // the state the device starts in, bits 0 to 11
    uint32_t coils = 0;
    std::chrono::milliseconds delay{0};  // every answer leaves this late
    bool refuseWrites = false;           // coil writes answer exception 4, change nothing
    bool dropWrites = false;             // a coil write closes its connection unanswered
    bool silent = false;                 // requests are read, never answered nor carried out
    bool refuseConnections = false;      // nothing listens on the port (it stays reserved)
    bool wrongUnit = false;              // answers carry unit (requested + 1) mod 256
    int busyEvery = 0;  // every Nth request answers exception 6 (busy), not carried out; 0: none
  };

  RawDevice() = default;
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;
  ~RawDevice() { stop(); }

  // Starts the device and waits until it listens; false (with a test failure) when it does not.
  // Starting again after stop() with options.port = port() gives the same port back.
  bool start(const Options& options);
  // Kills the device at once, as a device that loses power.
  void stop();

  uint16_t port() const { return options_.port; }

  void setDelay(std::chrono::milliseconds delay);
  void refuseWrites(bool on);
  void dropWrites(bool on);
  void silent(bool on);
  void refuseConnections(bool on);  // connections already open stay
  void wrongUnit(bool on);
  void setInputs(uint32_t word);
  void setBusyEvery(int n);

  uint32_t coils();
  // Coil write requests carried out (answered normally), whether or not they changed a bit.
  int writes();
  // Those of them that covered the coil.
  int writes(int coil);
  // Requests that came in, answered or not; all of them or those of one function code.
  int requests();
  int requests(int functionCode);

 private:
  // Sends one command line and returns the device's reply line; a test failure on an error.
  std::string command(const std::string& line);
  void setFlag(const char* flag, bool on);

  Options options_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string received_;  // control bytes after the last reply line
};
