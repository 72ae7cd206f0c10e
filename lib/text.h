// Text helpers the library and the tool share: numbers parsed whole, fields of a line, and
// text escaped for a terminal.
#pragma once

#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quennet {

// All of text in the given base, nothing else.
template <typename Number>
std::optional<Number> parseWhole(std::string_view text, int base = 10) {
  Number number{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Decimal, or hexadecimal after 0x.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return parseWhole<Number>(text.substr(2), 16);
  return parseWhole<Number>(text, 10);
}

// text without the blanks (space, tab, CR, VT, FF) at either end.
std::string_view trim(std::string_view text);

// The next blank-separated field of line, removed from it.
std::string_view takeField(std::string_view& line);

// text with what a terminal would act on written as C escapes, as ls -b writes a file name:
// control characters, backslashes and bytes that are no character of the locale (LC_CTYPE).
// A name in a list then cannot forge a line or send the terminal a command.
std::string escapeControls(std::string_view text);

// A field of a bad line of a file as a message shows it: quoted, escaped, and cut short.
std::string quotedField(std::string_view field);

// Goes through the lines of a table file (the board table, the labels file): each is trimmed,
// blank lines and those beginning with one of the comment characters are passed over, and take
// gets the others with their numbers from 1, returning a line's fault or empty. Gives the first
// few faults as "PATH:LINE: FAULT", then "PATH: N more bad lines": the lines shown of a file
// that is not a table would flood the screen. With toldSkipped they end in "; line skipped"
// and "skipped".
std::vector<std::string> takeTableLines(std::string_view text, const std::string& path, std::string_view comments,
                                        bool toldSkipped,
                                        const std::function<std::string(std::string_view line, int number)>& take);

}  // namespace quennet
