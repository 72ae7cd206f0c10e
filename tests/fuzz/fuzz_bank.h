// What the fuzz targets share: a private bank that each input replaces, a check that stops
// the run with a message, and the contract of QueryCardInfo checked around a guarded buffer.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Quennet.h"
#include "bank.h"
#include "numbering.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? void() : ::fuzz::fail(#cond, __FILE__, __LINE__))

// A folder of our own under $TMPDIR, removed at exit; QUENNET_BANK names the bank in it.
// Never destroyed, so the exit handler can still use it.
inline const std::string& folder() {
  static const std::string* path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quennet-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    setenv("QUENNET_BANK", (pattern + "/bank").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return new std::string(pattern);
  }();
  return *path;
}

inline std::string bankPath() { return folder() + "/bank"; }

// Puts data in place as a new file, the way a reset replaces the bank: the library may still
// have the previous one mapped, which must never shrink under it.
inline void putBank(const uint8_t* data, size_t size) {
  const std::string next = folder() + "/next";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
  FUZZ_CHECK(std::rename(next.c_str(), bankPath().c_str()) == 0);
  quennet::lookAgain();
}

// The file's bytes as they are now.
inline std::string readBank() {
  std::string bytes;
  if (FILE* in = std::fopen(bankPath().c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, n);
    std::fclose(in);
  }
  return bytes;
}

// Hands out fuzz bytes from the back of the input, zeros once they run out; the front is
// left for the bank, so growing one does not shift the other.
class Tail {
 public:
  Tail(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    uint8_t bytes[sizeof(T)] = {};
    const size_t n = std::min(sizeof(T), size_);
    std::memcpy(bytes, data_ + size_ - n, n);
    size_ -= n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  const uint8_t* front() const { return data_; }
  size_t left() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The register offsets as the header lists them: 0, 4, ... 28.
inline bool isRegister(uint32_t offset) { return offset % 4 == 0 && offset <= 28; }

// Which pointers QueryCardInfo gets as null, and whether it gets a reserved pointer.
enum : unsigned { kNullDeviceId = 1, kNullNameSize = 2, kNullName = 4, kReservedGiven = 8 };

// Calls QueryCardInfo with a name buffer of the given capacity followed by a guard, and checks
// the result against record (null when the card number is no card). Past 512 the buffer
// stops growing: no name is longer than 255 characters.
inline void checkQuery(int32_t card, uint32_t capacity, unsigned pointers,
                       const quennet::CardRecord* record) {
  constexpr size_t kGuard = 64;
  constexpr char kFill = '\xA5';
  constexpr uint32_t kNoId = 0xDEADBEEF;
  const size_t room = std::min<uint32_t>(capacity, 512);
  std::vector<char> name(room + kGuard, kFill);
  std::vector<char> reserved(16, kFill);
  uint32_t deviceId = kNoId;
  uint32_t nameSize = capacity;

  const uint32_t ok = QueryCardInfo(card, pointers & kNullDeviceId ? nullptr : &deviceId,
                                    pointers & kReservedGiven ? reserved.data() : nullptr,
                                    pointers & kNullNameSize ? nullptr : &nameSize,
                                    pointers & kNullName ? nullptr : name.data());
  auto untouchedFrom = [](const std::vector<char>& bytes, size_t from) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [](char c) { return c == kFill; });
  };
  FUZZ_CHECK(untouchedFrom(reserved, 0));
  FUZZ_CHECK(untouchedFrom(name, room));

  if (!record || (pointers & (kNullDeviceId | kNullNameSize | kNullName))) {
    FUZZ_CHECK(ok == 0);
    FUZZ_CHECK(deviceId == kNoId && nameSize == capacity && untouchedFrom(name, 0));
    return;
  }
  FUZZ_CHECK(ok != 0);
  FUZZ_CHECK(deviceId == record->deviceId);
  if (capacity == 0) {
    FUZZ_CHECK(nameSize == 0 && untouchedFrom(name, 0));
    return;
  }
  // The stored name, cut to leave room for the terminating zero.
  const size_t length = std::min<size_t>(strnlen(record->name, quennet::kNameMax), capacity - 1);
  FUZZ_CHECK(nameSize == length + 1);
  FUZZ_CHECK(std::memcmp(name.data(), record->name, length) == 0 && name[length] == '\0');
  FUZZ_CHECK(untouchedFrom(name, length + 1));
}

}  // namespace fuzz
