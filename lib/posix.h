// The few POSIX helpers the library and the tool share: owners for a file descriptor and a
// mapping, error text, number parsing and reading a small file.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

 private:
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

// Writes all of data, retrying after signals; false with errno set on failure.
[[nodiscard]] bool writeAll(int fd, const void* data, std::size_t size);

// text with what a terminal would act on written as C escapes, as ls -b writes a file name:
// control characters, backslashes and bytes that are no character of the locale (LC_CTYPE).
// A name in a list then cannot forge a line or send the terminal a command.
std::string escapeControls(std::string_view text);

// Reads a small file whole; returns 0 or the errno of the failure.
[[nodiscard]] int readFile(const std::string& path, std::string& text);

// Reads fd to its end, but no more than limit bytes; returns 0 or the errno of the failure.
[[nodiscard]] int readAll(int fd, std::string& text, std::size_t limit);

// The folder part of path: "." for a bare name, "/" for a file in the root.
std::string parentFolder(const std::string& path);

// All of text in the given base, nothing else.
template <typename Number>
[[nodiscard]] bool parseWhole(std::string_view text, Number& number, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Decimal, or hexadecimal after 0x.
template <typename Number>
[[nodiscard]] bool parseNumber(std::string_view text, Number& number) {
  if (text.starts_with("0x") || text.starts_with("0X")) return parseWhole(text.substr(2), number, 16);
  return parseWhole(text, number, 10);
}

}  // namespace quennet
