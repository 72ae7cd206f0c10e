// The few POSIX helpers of the library: owners for a file descriptor and a mapping, error
// text, and reading and writing whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "result.h"

namespace quennet {

// "what: No such file or directory"
std::string describeError(const std::string& what, int error);

// Owns a file descriptor; -1 is none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Owns a mapping made with mmap; empty when address is null.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* address, std::size_t length) : address_(address), length_(length) {}
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(other.length_) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  void* get() const { return address_; }
  std::size_t length() const { return length_; }
  // Gives up the mapping without unmapping it.
  void* release() { return std::exchange(address_, nullptr); }

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

// Writes all of data, retrying after signals; what names the file in the fault.
Result<void> writeAll(int fd, const void* data, std::size_t size, const std::string& what);

// Reads a small file whole.
Result<std::string> readFile(const std::string& path);

// Reads a small text file of the user's (a table, a labels file) whole: none when there is no
// file, a fault naming path when it is not a regular file, cannot be read or holds more than
// limit bytes ("longer than 65536 bytes, too long for a board table": what names the file's
// use). Only a regular file: a FIFO would block its reader, and a device such as /dev/zero
// never ends.
Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit, const char* what);

// Reads fd to its end, but no more than limit bytes; what names the file in the fault.
Result<std::string> readAll(int fd, std::size_t limit, const std::string& what);

// The folder part of path: "." for a bare name, "/" for a file in the root.
std::string parentFolder(const std::string& path);

}  // namespace quennet
