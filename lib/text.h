// Text helpers the library and the tool share: numbers parsed whole, fields of a line, and
// text escaped for a terminal.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace quennet {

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

// text without the blanks (space, tab, CR, VT, FF) at either end.
std::string_view trim(std::string_view text);

// The next blank-separated field of line, removed from it.
std::string_view takeField(std::string_view& line);

// text with what a terminal would act on written as C escapes, as ls -b writes a file name:
// control characters, backslashes and bytes that are no character of the locale (LC_CTYPE).
// A name in a list then cannot forge a line or send the terminal a command.
std::string escapeControls(std::string_view text);

}  // namespace quennet
