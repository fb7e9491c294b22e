/*
 * Turns registry text into a map from folded key path to values, which registry.cc searches with
 * paths folded by the same FoldKeyPath. The parse is one pass over the lines: a header, then
 * bracketed sections that select the current key and value lines that fill or remove its entries.
 * ParseHexBytes draws continuation lines from the same Lines object as the main loop, so the loop
 * resumes after the last line of a long value. A helper that returns false ends the whole parse
 * with nothing, and the half-built tree is dropped.
 */
#include "registry_text.h"

#include <cstddef>

#include "src/host/win32.h"

namespace qarn::win32 {
namespace {

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names pass through as they
// are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = Lower(c);
  return out;
}

// Carriage returns go only from the end, which lets CRLF files parse like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares with lower-case names, so the caller must fold first. A file that names
// hkey_current_config still parses, though RootName in registry.cc has no handle for that root.
bool KnownRoot(std::string_view folded_root) {
  return folded_root == "hkey_local_machine" || folded_root == "hkey_current_user" ||
         folded_root == "hkey_classes_root" || folded_root == "hkey_users" ||
         folded_root == "hkey_current_config";
}

// Hands out trimmed views into the text without copying, so the text must outlive each line taken
// from it.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    const size_t stop = end == std::string_view::npos ? text_.size() : end;
    *line = Trim(text_.substr(pos_, stop - pos_));
    // On a last line without '\n' this lands one past the end, which the >= test of the next call
    // turns into the end of input.
    pos_ = stop + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A quoted string at the start of `s` (which begins with '"'); the rest after the closing
// quote in *rest. False for a missing closing quote or an escape we do not know.
bool ParseQuoted(std::string_view s, std::string* out, std::string_view* rest) {
  out->clear();
  size_t i = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      *rest = s.substr(i + 1);
      return true;
    }
    if (c == '\\') {
      // A lone backslash at the end of the line escapes nothing and is refused before s[i + 1] is
      // read.
      if (i + 1 >= s.size()) return false;
      const char e = s[i + 1];
      switch (e) {
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        default: return false;
      }
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Comma-separated bytes, continued on following lines after a trailing backslash.
bool ParseHexBytes(std::string_view s, Lines& lines, std::vector<uint8_t>* out) {
  out->clear();
  for (;;) {
    s = Trim(s);
    bool more = false;
    // The backslash is cut off before the bytes are read, since it is no hex digit: "01,02,\"
    // followed by "03" gives the three bytes 01 02 03.
    if (!s.empty() && s.back() == '\\') {
      more = true;
      s.remove_suffix(1);
      s = Trim(s);
    }
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i >= s.size()) break;
      int value = 0;
      int digits = 0;
      while (i < s.size() && HexDigit(s[i]) >= 0) {
        // One or two digits make a byte, so value stays within 255 and the cast below loses
        // nothing.
        if (++digits > 2) return false;
        value = value * 16 + HexDigit(s[i]);
        ++i;
      }
      if (digits == 0) return false;
      out->push_back(static_cast<uint8_t>(value));
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size()) {
        if (s[i] != ',') return false;
        ++i;
        // A trailing comma is allowed only where the value goes on on the next line.
        size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j >= s.size() && !more) return false;
      }
    }
    if (!more) return true;
    // A backslash on the last line promises bytes that do not come, so the value is malformed.
    if (!lines.Next(&s)) return false;
  }
}

// Sets *remove for a bare "-", which deletes the value; otherwise fills *value. May take further
// lines from `lines`, but only for the hex form.
bool ParseData(std::string_view s, Lines& lines, RegistryValue* value, bool* remove) {
  *remove = false;
  if (s == "-") {
    *remove = true;
    return true;
  }
  if (!s.empty() && s.front() == '"') {
    std::string text;
    std::string_view rest;
    // Only blanks may follow the closing quote; even a comment there makes the text malformed.
    if (!ParseQuoted(s, &text, &rest) || !Trim(rest).empty()) return false;
    value->type = REG_SZ;
    value->data.assign(text.begin(), text.end());
    value->data.push_back(0);
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (s.size() >= kDword.size() && FoldName(s.substr(0, kDword.size())) == kDword) {
    const std::string_view digits = s.substr(kDword.size());
    // Eight digits are the most that fit 32 bits, so n cannot overflow in the loop below.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t n = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    value->type = REG_DWORD;
    // Stored low byte first: dword:0000001f becomes 1f 00 00 00.
    value->data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    return true;
  }
  constexpr std::string_view kHex = "hex";
  if (s.size() >= kHex.size() && FoldName(s.substr(0, kHex.size())) == kHex) {
    s.remove_prefix(kHex.size());
    uint32_t type = REG_BINARY;
    if (!s.empty() && s.front() == '(') {
      const size_t close = s.find(')');
      // The '(' is at index 0, so close == 1 means no digits and close == 9 means eight, the most
      // a 32-bit type holds.
      if (close == std::string_view::npos || close == 1 || close > 9) return false;
      type = 0;
      for (char c : s.substr(1, close - 1)) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        type = type * 16 + static_cast<uint32_t>(d);
      }
      s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != ':') return false;
    s.remove_prefix(1);
    value->type = type;
    return ParseHexBytes(s, lines, &value->data);
  }
  return false;
}

}  // namespace

// Leading backslashes go too: "\HKEY_USERS\\A\" becomes "hkey_users\a". Lookups must use this same
// form or they miss the stored key.
std::string FoldKeyPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {  // a key name may hold '/', as on Windows
      if (!out.empty() && out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(Lower(c));
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::optional<RegistryTree> ParseRegistryText(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  Lines lines(text);
  std::string_view line;
  bool header = false;
  while (lines.Next(&line)) {
    if (line.empty()) continue;
    // The first line that is not blank must be the header; a ';' comment is skipped only after it.
    if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") return std::nullopt;
    header = true;
    break;
  }
  if (!header) return std::nullopt;

  RegistryTree tree;
  RegistryKey* current = nullptr;
  while (lines.Next(&line)) {
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Three characters are the least, so path below is not empty and front() is valid.
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      std::string_view path = line.substr(1, line.size() - 2);
      const bool remove = path.front() == '-';
      if (remove) path.remove_prefix(1);
      const std::string folded = FoldKeyPath(path);
      if (!KnownRoot(folded.substr(0, folded.find('\\')))) return std::nullopt;
      if (remove) {
        // The added backslash limits the match to real subkeys: removing "hkey_users\a" takes
        // "hkey_users\a\b" but leaves "hkey_users\ab".
        const std::string below = folded + "\\";
        for (auto it = tree.begin(); it != tree.end();) {
          if (it->first == folded || it->first.compare(0, below.size(), below) == 0) {
            it = tree.erase(it);
          } else {
            ++it;
          }
        }
        // The key it pointed to may just have been erased, and a value line needs a new section
        // first.
        current = nullptr;
        continue;
      }
      // A key brings its parents into being, as an import does.
      for (size_t sep = folded.find('\\'); sep != std::string::npos;
           sep = folded.find('\\', sep + 1)) {
        // try_emplace leaves a parent that already exists, and its values, untouched.
        tree.try_emplace(folded.substr(0, sep));
      }
      // A section named twice adds to the same key. The pointer survives later insertions because
      // std::map does not move its elements.
      current = &tree[folded];
      continue;
    }
    if (current == nullptr) return std::nullopt;

    std::string name;
    std::string_view rest;
    if (line.front() == '@') {
      rest = line.substr(1);
    } else if (line.front() == '"') {
      if (!ParseQuoted(line, &name, &rest)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = Trim(rest.substr(1));
    RegistryValue value;
    bool remove = false;
    if (!ParseData(rest, lines, &value, &remove)) return std::nullopt;
    // "@" leaves name empty, so it and a quoted empty name are the same default value. For a name
    // given twice, the later line wins.
    const std::string key = FoldName(name);
    if (remove) {
      current->erase(key);
    } else {
      (*current)[key] = std::move(value);
    }
  }
  return tree;
}

}  // namespace qarn::win32
