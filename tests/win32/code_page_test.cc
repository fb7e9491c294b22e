// The active code page from the registry, and the conversions between code pages and UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "src/host/win32.h"
#include "tests/support/host/registry_file.h"
#include "tests/support/host/temp_dir.h"

namespace {

// Checks conversions against a table of texts whose bytes are known, then with input that cannot
// be converted, and last with the active code page chosen by a registry file. Wide and Narrow do
// the usual pair of calls, one for the size and one to fill the buffer, and most tests go through
// them; the raw calls appear where the return value, the buffer size or the error is the point.
// The fixture tests write a registry file, call QarnReloadActiveCodePage, and only then look at
// GetACP, CP_ACP or resource strings.
struct Sample {
  UINT code_page;
  const char* utf8;
  const char* bytes;  // the text in the code page
  // Counted in CharNextExA steps, neither bytes nor UTF-16 units: the 932 sample has 8 bytes but 5
  // characters, and the emoji in the 65001 sample counts once although it takes two UTF-16 units.
  int characters;
};

// One text of each code page, written by its own people.
const Sample kSamples[] = {
    {1250, "Łukasz Żółć", "\xA3ukasz \xAF\xF3\xB3\xE6", 11},
    {1251, "Привет, мир", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0", 11},
    {1252, "Café €", "Caf\xE9 \x80", 6},
    {1253, "Αθήνα", "\xC1\xE8\xDE\xED\xE1", 5},
    {1254, "İstanbul ğ", "\xDDstanbul \xF0", 10},
    {1255, "שלום", "\xF9\xEC\xE5\xED", 4},
    {1256, "سلام", "\xD3\xE1\xC7\xE3", 4},
    {1257, "Rīga, Kaunas ž", "R\xEEga, Kaunas \xFE", 14},
    {1258, "Đơn", "\xD0\xF5n", 3},
    {874, "สวัสดี", "\xCA\xC7\xD1\xCA\xB4\xD5", 6},
    {932, "日本語ｶﾅ", "\x93\xFA\x96{\x8C\xEA\xB6\xC5", 5},
    {936, "中文", "\xD6\xD0\xCE\xC4", 2},
    {949, "한국어", "\xC7\xD1\xB1\xB9\xBE\xEE", 3},
    {950, "中文", "\xA4\xA4\xA4\xE5", 2},
    {65001, "Łódź 日本 😀", "\xC5\x81\xC3\xB3" "d\xC5\xBA \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", 9},
};

// Passes the exact byte count, so no terminator is converted or counted. A size of 0, from empty
// or refused input, gives an empty string and skips the second call, because an output size of 0
// would only ask for the length again.
std::u16string Wide(UINT code_page, const std::string& bytes, DWORD flags = 0) {
  const int n = MultiByteToWideChar(code_page, flags, bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, 0);
  std::u16string wide(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    // The filling call must report the same count as the size query, so each use of this helper
    // also checks that the two agree.
    EXPECT_EQ(MultiByteToWideChar(code_page, flags, bytes.data(), static_cast<int>(bytes.size()),
                                  wide.data(), n),
              n);
  }
  return wide;
}

// Both calls get used_default, so the flag the caller sees comes from the last one made. For
// CP_UTF8 it must stay null: the conversion is refused otherwise, and the result here would be an
// empty string.
std::string Narrow(UINT code_page, const std::u16string& wide, BOOL* used_default = nullptr,
                   LPCSTR default_char = nullptr) {
  const int n = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, default_char, used_default);
  std::string bytes(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                  bytes.data(), n, default_char, used_default),
              n);
  }
  return bytes;
}

TEST(CodePageTest, EveryCodePageConvertsItsOwnTextBothWays) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.code_page);
    EXPECT_TRUE(IsValidCodePage(s.code_page));
    // The UTF-8 spelling gives the reference UTF-16 text; the sample's own bytes must decode to it
    // and be rebuilt from it.
    const std::u16string wide = Wide(CP_UTF8, s.utf8);
    // With MB_ERR_INVALID_CHARS a byte that has no mapping fails the whole call, so the result
    // would be empty instead of holding a U+FFFD.
    EXPECT_EQ(Wide(s.code_page, s.bytes, MB_ERR_INVALID_CHARS), wide);
    // Starts as TRUE so that the check below proves the call cleared it.
    BOOL used_default = TRUE;
    EXPECT_EQ(Narrow(s.code_page, wide, s.code_page == CP_UTF8 ? nullptr : &used_default),
              s.bytes);
    if (s.code_page != CP_UTF8) {
      EXPECT_FALSE(used_default);
    }
    int characters = 0;
    // Trail bytes can look like ASCII: in the 932 sample the second character is 0x96 followed by
    // '{'. A walk byte by byte would count 8 there instead of 5, and 19 instead of 9 in the UTF-8
    // sample.
    for (const char* p = s.bytes; *p != '\0'; p = CharNextExA(static_cast<WORD>(s.code_page), p, 0)) {
      ++characters;
    }
    EXPECT_EQ(characters, s.characters) << "CharNextExA steps over whole characters";
  }
}

// ASCII text passes without the converter: it must come out as the converter makes the same
// characters inside text it does convert (beside the sample's own characters).
TEST(CodePageTest, AsciiTextConvertsAsTheConverterConvertsIt) {
  std::string ascii;
  // Runs from 1 to 0x7F, which makes 127 characters; zero is left out.
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.code_page);
    const std::u16string sample = Wide(s.code_page, s.bytes);
    const std::u16string mixed = Wide(s.code_page, ascii + s.bytes);
    // The prefix comparisons below make sense only if the two parts convert independently. For
    // 1252 that means 127 + 6 = 133 units; the test stops here if the sum is off.
    ASSERT_EQ(mixed.size(), ascii.size() + sample.size());
    EXPECT_EQ(Wide(s.code_page, ascii), mixed.substr(0, ascii.size()));
    // Copying char by char is a correct widening only because each value is below 0x80, where the
    // byte and the UTF-16 unit are the same number.
    const std::u16string ascii_wide(ascii.begin(), ascii.end());
    // Cutting at ascii.size() counts bytes, so it relies on each ASCII character taking exactly
    // one byte in the code page.
    EXPECT_EQ(Narrow(s.code_page, ascii_wide),
              Narrow(s.code_page, ascii_wide + sample).substr(0, ascii.size()));
  }
}

TEST(CodePageTest, CharacterACodePageLacksBecomesTheDefaultAndSaysSo) {
  struct Case { UINT code_page; const char* utf8; LPCSTR default_char; const char* bytes; };
  // One default stands for one character, not for one UTF-16 unit: "日本" with "#" gives "##", and
  // the emoji, a surrogate pair, gives a single '?', so "a😀b" becomes "a?b".
  const Case cases[] = {{1252, "Łukasz", nullptr, "?ukasz"},
                        {1252, "日本", "#", "##"},
                        {1251, "Café", nullptr, "Caf?"},
                        {932, "Ł😀", nullptr, "??"},
                        {1250, "a😀b", nullptr, "a?b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    // Starts as FALSE, so a TRUE afterwards was set by the conversion.
    BOOL used_default = FALSE;
    EXPECT_EQ(Narrow(c.code_page, Wide(CP_UTF8, c.utf8), &used_default, c.default_char), c.bytes);
    EXPECT_TRUE(used_default) << "no best-fit mapping: a missing character is never another one";
  }
}

TEST(CodePageTest, BytesThatAreNoCharacter) {
  struct Case { UINT code_page; std::string bytes; std::u16string lenient; };
  // The third column is the result without flags. After the cut sequence the '(' survives, since
  // it was never part of it. The encoded surrogate yields three U+FFFD, one for each byte, because
  // 0xA0 may not follow 0xED; the overlong form yields two.
  const Case cases[] = {{932, "a\x81", u"a\uFFFD"},          // a lead byte without its trail
                        {65001, "\xC3(", u"\uFFFD("},          // a cut sequence
                        {65001, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
                        {65001, "\xC0\xAF", u"\uFFFD\uFFFD"}};  // an overlong '/'
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    EXPECT_EQ(Wide(c.code_page, c.bytes), c.lenient);
    // Clears the error left by earlier calls, so the code checked below comes from the strict
    // conversion.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.code_page, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // A lone surrogate: U+FFFD in UTF-8, refused when asked.
  const std::u16string lone = u"a\xD800";
  EXPECT_EQ(Narrow(CP_UTF8, lone), "a\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// These five bytes have no printable character in 1252. They map to the control characters of the
// same value, even under MB_ERR_INVALID_CHARS, and back again without counting as a use of the
// default.
TEST(CodePageTest, UndefinedWindows1252BytesSurviveARoundTrip) {
  const std::string bytes = "\x81\x8D\x8F\x90\x9D";
  const std::u16string wide = Wide(1252, bytes, MB_ERR_INVALID_CHARS);
  EXPECT_EQ(wide, (std::u16string{0x81, 0x8D, 0x8F, 0x90, 0x9D}));
  BOOL used_default = TRUE;
  EXPECT_EQ(Narrow(1252, wide, &used_default), bytes);
  EXPECT_FALSE(used_default);
  // Where the byte means something else, the control is no character of the code page.
  EXPECT_EQ(Narrow(1250, u"\x80", &used_default), "?");
  EXPECT_TRUE(used_default);
}

TEST(CodePageTest, SizesTerminatorsAndRefusals) {
  WCHAR wide[8];
  // The text is 5 bytes but 3 characters, and the terminator makes 4.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, nullptr, 0), 4)
      << "-1 counts the terminator";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, wide, 8), 4);
  EXPECT_EQ(std::u16string(wide, 3), u"\u00E9t\u00E9");
  EXPECT_EQ(wide[3], 0);
  // Seven units are needed, terminator included, and 3 are offered. The answer is 0 with an error,
  // not the number of units that would have fitted.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[4];
  // The two characters take 4 bytes in code page 932. The size passed is 3, one less than the
  // array holds, to force the failure.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"日本", 2, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  struct Refusal { const char* name; UINT code_page; DWORD flags; DWORD error; };
  const Refusal refusals[] = {{"a code page we do not have", 437, 0, ERROR_INVALID_PARAMETER},
                              {"flags we do not know", 1252, 0x1000, ERROR_INVALID_FLAGS}};
  // Both directions must refuse with the same error, although the letter itself would convert in
  // either.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(MultiByteToWideChar(r.code_page, r.flags, "a", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), r.error);
    EXPECT_EQ(WideCharToMultiByte(r.code_page, r.flags, u"a", 1, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_FALSE(IsValidCodePage(437));
  BOOL used_default = FALSE;
  // The mere presence of the used_default pointer is refused, whatever the text. This is why the
  // round-trip test hands Narrow a null pointer for CP_UTF8.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used_default), 0)
      << "UTF-8 has no default character";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null source with a count of 1 and a valid source with a count of 0 both return 0.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, nullptr, 1, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 0, wide, 8), 0);
}

TEST(CodePageTest, LeadBytesOfTheDoubleByteCodePages) {
  struct Case { UINT code_page; BYTE byte; BOOL lead; };
  // The answer depends on the code page as well as the byte: 0x81 leads in 932 but not in 1252. In
  // 932, 0xB6 is a half-width katakana, complete in one byte. 0xC3 starts a sequence in UTF-8, yet
  // UTF-8 is not a double-byte code page, so the answer is FALSE.
  const Case cases[] = {{932, 0x81, TRUE},  {932, 0xE0, TRUE},  {932, 0xB6, FALSE},
                        {932, 0x41, FALSE}, {936, 0xD6, TRUE},  {949, 0xC7, TRUE},
                        {950, 0xA4, TRUE},  {1252, 0x81, FALSE}, {65001, 0xC3, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code_page << " " << static_cast<int>(c.byte));
    EXPECT_EQ(IsDBCSLeadByteEx(c.code_page, c.byte), c.lead);
  }
  // A lead byte before the terminator stops there.
  const char cut[] = "\x93";
  EXPECT_EQ(CharNextExA(932, cut, 0), cut + 1);
  // At the terminator the pointer does not move, so a loop that tests for zero cannot be carried
  // past the end.
  EXPECT_EQ(CharNextExA(932, cut + 1, 0), cut + 1);
}

// The active code page outlasts a test. TearDown reloads it after the test body has ended, when
// the ScopedRegistry objects are already gone, so the next test does not inherit the last case's
// value.
class ActiveCodePageTest : public testing::Test {
 protected:
  void TearDown() override { QarnReloadActiveCodePage(); }
  qarn::test::TempDir dir_;
};

TEST_F(ActiveCodePageTest, ReadFromTheRegistryElse1252) {
  struct Case { const char* name; const char* value; UINT expected; };
  // The value may be a decimal string or a dword: 0x4e2 is 1250. Whatever cannot be used falls
  // back to 1252, including 99999999999, which is above the 32-bit limit of 4294967295 and must
  // not wrap into some other number.
  const Case cases[] = {{"absent", nullptr, 1252},
                        {"Japanese", "\"932\"", 932},
                        {"UTF-8", "\"65001\"", 65001},
                        {"as a dword", "dword:000004e2", 1250},
                        {"a code page we do not have", "\"437\"", 1252},
                        {"not a number", "\"utf8\"", 1252},
                        {"empty", "\"\"", 1252},
                        {"past 32 bits", "\"99999999999\"", 1252}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qarn::test::RegistrySettings settings;
    // In the "absent" case nothing is added to the settings, which is different from the "empty"
    // case, where the value exists without any digits.
    if (c.value != nullptr) {
      settings.extra = std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\"
                                   "CodePage]\n\"ACP\"=") +
                       c.value + "\n";
    }
    qarn::test::ScopedRegistry registry(dir_.path() + "/registry.reg", settings);
    // Needed in each round: the registry file has just been replaced, and the code page in force
    // could still be the previous case's.
    QarnReloadActiveCodePage();
    EXPECT_EQ(GetACP(), c.expected);
    // CP_ACP is the active code page.
    const std::u16string wide = Wide(CP_UTF8, "\xC3\xA9");
    EXPECT_EQ(Narrow(CP_ACP, wide), Narrow(c.expected, wide));
  }
}

TEST_F(ActiveCodePageTest, ResourceStringsComeOutInTheActiveCodePage) {
  HMODULE res = LoadLibraryA("qarnres.dll");
  ASSERT_NE(res, nullptr) << QarnLoaderErrorText();
  struct Case { const char* acp; const char* whole; int cut_buffer; const char* cut; };
  // A buffer of 4 leaves room for 3 bytes and the terminator. In 1252 that holds P, r and the
  // one-byte é. In UTF-8 the é needs two bytes and only one is left, so the text stops after "Pr"
  // and the call returns 2.
  const Case cases[] = {
      {"1252", "Pr\xE9nom", 4, "Pr\xE9"},
      {"65001", "Pr\xC3\xA9nom", 4, "Pr"},  // never half of the two-byte \xC3\xA9
      {"1250", "Pr\xE9nom", 4, "Pr\xE9"},
      {"932", "Pr?nom", 4, "Pr?"},        // a letter the code page lacks, as the original
  };
  constexpr UINT kFirstNameLabel = 33681;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acp);
    qarn::test::RegistrySettings settings;
    settings.active_code_page = c.acp;
    qarn::test::ScopedRegistry registry(dir_.path() + "/registry.reg", settings);
    QarnReloadActiveCodePage();
    char label[64] = "poison";
    EXPECT_EQ(LoadStringA(res, kFirstNameLabel, label, sizeof label),
              static_cast<int>(std::string(c.whole).size()));
    EXPECT_STREQ(label, c.whole);
    EXPECT_EQ(LoadStringA(res, kFirstNameLabel, label, c.cut_buffer),
              static_cast<int>(std::string(c.cut).size()));
    EXPECT_STREQ(label, c.cut);
    // With a buffer size of 0, LoadStringA stores an address through the buffer argument instead
    // of copying text, hence the cast. The text belongs to the callee and is not freed here.
    const char* direct = nullptr;
    EXPECT_EQ(LoadStringA(res, kFirstNameLabel, reinterpret_cast<LPSTR>(&direct), 0),
              static_cast<int>(std::string(c.whole).size()));
    EXPECT_STREQ(direct, c.whole) << "the address of the text, in the active code page";
  }
  FreeLibrary(res);
}

}  // namespace
