// The library's one error convention: an operation gives its value or a fault, a message that
// names what it concerns ("BANK: No space left on device"), never both and never a code
// beside an out-parameter.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quennet {

// What went wrong, as a Result is made from it: return Fault{"..."};
struct Fault {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Fault fault) : fault_(std::move(fault.text)) {}

  explicit operator bool() const { return value_.has_value(); }
  // Only when it holds a value.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Empty when it holds a value.
  const std::string& fault() const { return fault_; }

 private:
  std::optional<T> value_;
  std::string fault_;
};

// An operation that gives nothing but success: return {}; or return Fault{"..."};
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Fault fault) : fault_(std::move(fault.text)), failed_(true) {}

  explicit operator bool() const { return !failed_; }
  const std::string& fault() const { return fault_; }

 private:
  std::string fault_;
  bool failed_ = false;
};

}  // namespace quennet
