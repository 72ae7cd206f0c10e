#include "posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace quennet {

std::string describeError(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (address_) ::munmap(address_, length_);
    address_ = std::exchange(other.address_, nullptr);
    length_ = other.length_;
  }
  return *this;
}

Mapping::~Mapping() {
  if (address_) ::munmap(address_, length_);
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string escapeControls(std::string_view text) {
  std::string escaped;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t character = 0;
    const std::size_t length = std::mbrtowc(&character, text.data(), text.size(), &state);
    if (length != 0 && length <= text.size() && character != L'\\' && std::iswprint(character)) {
      escaped.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    state = {};  // after a byte that is no character, start afresh at the next
    const unsigned char byte = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    switch (byte) {
      case '\\': escaped += "\\\\"; break;
      case '\a': escaped += "\\a"; break;
      case '\b': escaped += "\\b"; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\v': escaped += "\\v"; break;
      case '\f': escaped += "\\f"; break;
      case '\r': escaped += "\\r"; break;
      default: {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", byte);
        escaped += octal;
      }
    }
  }
  return escaped;
}

int readFile(const std::string& path, std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  return readAll(fd.get(), text, SIZE_MAX);
}

int readAll(int fd, std::string& text, std::size_t limit) {
  text.clear();
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return 0;
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace quennet
