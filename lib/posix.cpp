/*
 * Implements the POSIX helpers. The two owners release what they hold when destroyed and when
 * moved over, and leave the moved-from object empty. readFile and readSmallFile open a path and
 * pass the descriptor to readAll, which retries after signals as writeAll does. readSmallFile
 * checks the file's type both before and after opening.
 */
#include "posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quennet {

std::string describeError(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it then keeps.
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
    // length_ is copied, not cleared: a null address_ alone marks the moved-from mapping as empty.
    length_ = other.length_;
  }
  return *this;
}

Mapping::~Mapping() {
  if (address_) ::munmap(address_, length_);
}

Result<void> writeAll(int fd, const void* data, std::size_t size, const std::string& what) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    // Interrupted by a signal before writing anything: try the same write again.
    if (written < 0 && errno == EINTR) continue;
    // No progress and no error: nothing says why, so say it as an I/O error.
    if (written <= 0) return Fault{describeError(what, written == 0 ? EIO : errno)};
    // A short write moves on: 10 of 25 bytes written leaves 15 for the next call.
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fault{describeError(path, errno)};
  // SIZE_MAX sets no limit of its own, so the whole file is read.
  return readAll(fd.get(), SIZE_MAX, path);
}

Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit, const char* what) {
  // Looked at before it is opened, since opening a device can act on it; opened without
  // waiting, and looked at again in case it was replaced meanwhile.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fault{describeError(path, errno)};
  }
  const std::string notRegular = path + ": not a regular file";
  if (!S_ISREG(st.st_mode)) return Fault{notRegular};
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fault{describeError(path, errno)};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fault{notRegular};
  // Reading one byte past limit tells a file of exactly limit bytes from a longer one, without
  // reading all of it.
  Result<std::string> text = readAll(fd.get(), limit + 1, path);
  if (!text) return Fault{text.fault()};
  if (text->size() > limit)
    return Fault{path + ": longer than " + std::to_string(limit) + " bytes, too long for " + what};
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> readAll(int fd, std::size_t limit, const std::string& what) {
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    // Asks only for what limit still allows, so text never grows past limit.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fault{describeError(what, errno)};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string parentFolder(const std::string& path) {
  // "a/b/c" gives "a/b"; "/x" gives "/".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace quennet
