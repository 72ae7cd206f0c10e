/*
 * Splits the lines of table files into blank-separated fields, escapes text that a terminal would
 * act on, and walks a table file line by line gathering faults. takeField builds on trim,
 * quotedField on escapeControls, and takeTableLines trims each line before its callback sees it,
 * passing over blank and comment lines. Faults are capped at kFaultsShown messages, then a count
 * of the rest.
 */
#include "text.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace quennet {
namespace {

constexpr std::size_t kFaultsShown = 5;

// Newline is not blank: takeTableLines splits on it before any field is taken.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view takeField(std::string_view& line) {
  // Leading blanks go first; the blanks after the field stay in line for the next call, so "  0
  // ab" gives "0" and leaves " ab".
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

std::string escapeControls(std::string_view text) {
  std::string escaped;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t character = 0;
    const std::size_t length = std::mbrtowc(&character, text.data(), text.size(), &state);
    // mbrtowc gives 0 for a NUL and a count larger than text.size() for an invalid or cut-short
    // sequence, so all of these take the byte path below, as a backslash does so that it gets
    // doubled.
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
        // A backslash, three octal digits (255 is 377) and the terminator fill the five bytes.
        std::snprintf(octal, sizeof octal, "\\%03o", byte);
        escaped += octal;
      }
    }
  }
  return escaped;
}

std::string quotedField(std::string_view field) {
  constexpr std::size_t kShown = 32;
  // The cut may split a multibyte character, whose bytes are then written in octal.
  const bool cut = field.size() > kShown;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "'" + string at -O3.
  std::string text = "'";
  text += escapeControls(field.substr(0, kShown));
  text += cut ? "...'" : "'";
  return text;
}

std::vector<std::string> takeTableLines(std::string_view text, const std::string& path, std::string_view comments,
                                        bool toldSkipped,
                                        const std::function<std::string(std::string_view line, int number)>& take) {
  std::vector<std::string> faults;
  std::size_t badLines = 0;
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    // A last line without a newline takes the rest of the text.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || comments.find(line.front()) != std::string_view::npos) continue;
    const std::string fault = take(line, number);
    // Every bad line is counted, but only the first five are shown: eight bad lines give five
    // messages and "PATH: 3 more bad lines". Numbers count blank and comment lines too.
    if (!fault.empty() && ++badLines <= kFaultsShown)
      faults.push_back(path + ":" + std::to_string(number) + ": " + fault + (toldSkipped ? "; line skipped" : ""));
  }
  if (const std::size_t more = badLines > kFaultsShown ? badLines - kFaultsShown : 0)
    faults.push_back(path + ": " + std::to_string(more) + (more == 1 ? " more bad line" : " more bad lines") +
                     (toldSkipped ? " skipped" : ""));
  return faults;
}

}  // namespace quennet
