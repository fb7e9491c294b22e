#include "tools/qarnbook/search_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "tools/qarnbook/codec/charset.h"

namespace qarnbook {
namespace {

// A run of code points that all fold to the same text.
struct FoldRun {
  char32_t first, last;
  const char* folded;  // UTF-8
};

// Latin letters with marks, by block; upper and lower case alternate within most runs.
constexpr FoldRun kLatin[] = {
    {0xC0, 0xC5, "a"},     {0xC6, 0xC6, "ae"},    {0xC7, 0xC7, "c"},     {0xC8, 0xCB, "e"},
    {0xCC, 0xCF, "i"},     {0xD0, 0xD0, "d"},     {0xD1, 0xD1, "n"},     {0xD2, 0xD6, "o"},
    {0xD8, 0xD8, "o"},     {0xD9, 0xDC, "u"},     {0xDD, 0xDD, "y"},     {0xDE, 0xDE, "th"},
    {0xDF, 0xDF, "ss"},    {0xE0, 0xE5, "a"},     {0xE6, 0xE6, "ae"},    {0xE7, 0xE7, "c"},
    {0xE8, 0xEB, "e"},     {0xEC, 0xEF, "i"},     {0xF0, 0xF0, "d"},     {0xF1, 0xF1, "n"},
    {0xF2, 0xF6, "o"},     {0xF8, 0xF8, "o"},     {0xF9, 0xFC, "u"},     {0xFD, 0xFD, "y"},
    {0xFE, 0xFE, "th"},    {0xFF, 0xFF, "y"},     {0x100, 0x105, "a"},   {0x106, 0x10D, "c"},
    {0x10E, 0x111, "d"},   {0x112, 0x11B, "e"},   {0x11C, 0x123, "g"},   {0x124, 0x127, "h"},
    {0x128, 0x131, "i"},   {0x132, 0x133, "ij"},  {0x134, 0x135, "j"},   {0x136, 0x138, "k"},
    {0x139, 0x142, "l"},   {0x143, 0x14B, "n"},   {0x14C, 0x151, "o"},   {0x152, 0x153, "oe"},
    {0x154, 0x159, "r"},   {0x15A, 0x161, "s"},   {0x162, 0x167, "t"},   {0x168, 0x173, "u"},
    {0x174, 0x175, "w"},   {0x176, 0x178, "y"},   {0x179, 0x17E, "z"},   {0x17F, 0x17F, "s"},
    {0x180, 0x180, "b"},   {0x192, 0x192, "f"},   {0x1A0, 0x1A1, "o"},   {0x1AF, 0x1B0, "u"},
    {0x1CD, 0x1CE, "a"},   {0x1CF, 0x1D0, "i"},   {0x1D1, 0x1D2, "o"},   {0x1D3, 0x1DC, "u"},
    {0x218, 0x219, "s"},   {0x21A, 0x21B, "t"},   {0x1EA0, 0x1EB7, "a"}, {0x1EB8, 0x1EC7, "e"},
    {0x1EC8, 0x1ECB, "i"}, {0x1ECC, 0x1EE3, "o"}, {0x1EE4, 0x1EF1, "u"}, {0x1EF2, 0x1EF9, "y"},
};

// Decodes one UTF-8 character at `*i`, moving past it; U+FFFD (past one byte) for a malformed one.
char32_t Decode(std::string_view s, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(*i);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead >= 0xF5 || length == 0 || *i + length > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(*i + k) & 0x3F);
  }
  *i += length;
  return cp;
}

// kLatin's letters from U+00C0 to U+021F by code point: one look-up instead of a walk along
// the runs for the letters most text holds.
constexpr char32_t kLatinTableFirst = 0xC0;
constexpr char32_t kLatinTableEnd = 0x220;
const char* const* LatinTable() {
  static const auto table = [] {
    std::array<const char*, kLatinTableEnd - kLatinTableFirst> folded{};
    for (const FoldRun& r : kLatin) {
      for (char32_t cp = r.first; cp <= r.last && cp < kLatinTableEnd; ++cp) {
        folded[cp - kLatinTableFirst] = r.folded;
      }
    }
    return folded;
  }();
  return table.data();
}

// The folded form of `cp`, appended to `out`.
void Fold(char32_t cp, std::string* out) {
  if (cp >= 0x300 && cp <= 0x36F) return;  // combining marks
  if (cp >= kLatinTableFirst && cp < kLatinTableEnd) {
    if (const char* folded = LatinTable()[cp - kLatinTableFirst]) {
      *out += folded;
      return;
    }
  } else if (cp >= 0x1EA0 && cp <= 0x1EF9) {
    const auto run = std::find_if(std::begin(kLatin), std::end(kLatin),
                                  [&](const FoldRun& r) { return cp >= r.first && cp <= r.last; });
    if (run != std::end(kLatin)) {
      *out += run->folded;
      return;
    }
  }
  // Greek: capitals to small letters, letters with tonos or dialytika to the plain letter.
  switch (cp) {
    case 0x386: case 0x3AC: cp = 0x3B1; break;  // α
    case 0x388: case 0x3AD: cp = 0x3B5; break;  // ε
    case 0x389: case 0x3AE: cp = 0x3B7; break;  // η
    case 0x38A: case 0x390: case 0x3AA: case 0x3AF: case 0x3CA: cp = 0x3B9; break;  // ι
    case 0x38C: case 0x3CC: cp = 0x3BF; break;  // ο
    case 0x38E: case 0x3AB: case 0x3B0: case 0x3CB: case 0x3CD: cp = 0x3C5; break;  // υ
    case 0x38F: case 0x3CE: cp = 0x3C9; break;  // ω
    case 0x3C2: cp = 0x3C3; break;  // final sigma
    default:
      // NOLINTNEXTLINE(bugprone-branch-clone): Greek and Cyrillic capitals apart, for reading
      if (cp >= 0x391 && cp <= 0x3A9) cp += 0x20;
      // Cyrillic capitals to small letters; ё as е.
      else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
      if (cp == 0x451) cp = 0x435;
  }
  codec::AppendUtf8(cp, out);
}

size_t CharacterWidth(char32_t cp) {
  if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFE0F) return 0;
  constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const auto& [first, last] : kWide) {
    if (cp >= first && cp <= last) return 2;
  }
  return 1;
}

// Edits from one to the other, letter case aside; two neighbours swapped count as one.
size_t EditDistance(const std::string& a, const std::string& b) {
  const auto same = [&](size_t i, size_t j) {
    return std::tolower(static_cast<unsigned char>(a[i])) ==
           std::tolower(static_cast<unsigned char>(b[j]));
  };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string FoldForSearch(std::string_view utf8) {
  std::string out;
  FoldForSearch(utf8, &out);
  return out;
}

void FoldForSearch(std::string_view utf8, std::string* folded) {
  std::string& out = *folded;
  out.clear();
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t cp = Decode(utf8, &i);
    if (cp == 0xFFFD && i == start + 1) {
      out += utf8[start];  // a malformed byte stays, so that it still matches itself
      continue;
    }
    Fold(cp, &out);
  }
}

size_t DisplayWidth(std::string_view utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++width;
      ++i;
    } else {
      width += CharacterWidth(Decode(utf8, &i));
    }
  }
  return width;
}

size_t FitColumns(std::string_view utf8, size_t columns) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    size_t next = i;
    const size_t w = static_cast<unsigned char>(utf8[i]) < 0x80 ? (++next, 1) : CharacterWidth(Decode(utf8, &next));
    if (width + w > columns) return i;
    width += w;
    i = next;
  }
  return utf8.size();
}

std::vector<std::string> Nearest(const std::string& word,
                                 const std::vector<std::string>& candidates) {
  // A slip is a third of the word at most: "lsit" for list, not "add" for "tag".
  const size_t allowed = std::max<size_t>(1, word.size() / 3);
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(word, c);
    const bool prefix = word.size() >= 3 && c.size() > word.size() &&
                        EditDistance(word, c.substr(0, word.size())) == 0;
    if (d <= allowed || prefix) near.emplace_back(prefix ? 0 : d, c);
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (const auto& n : near) {
    if (std::find(names.begin(), names.end(), n.second) == names.end()) names.push_back(n.second);
  }
  if (names.size() > 3) names.resize(3);
  return names;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  const std::vector<std::string> names = Nearest(word, candidates);
  if (names.empty()) return "";
  std::string text = " (did you mean ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += i + 1 == names.size() ? " or " : ", ";
    text += "'" + names[i] + "'";
  }
  return text + "?)";
}

}  // namespace qarnbook
