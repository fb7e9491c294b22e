// The host engine: record fields, full names, the mail client version, the driver loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace {

// The lengths of engine fields 0 to 66, from the record format's field table.
constexpr int kLengths[PB_FIELD_COUNT] = {
    32,  128, 128, 128, 254, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 4,   128, 128, 254, 254, 128, 128, 128, 128, 128, 128, 128, 128, 254, 254,
    24,  24,  24,  254, 2,   48,  48,  32,  32,  72,  128, 48,  128, 128, 48,  254, 254,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};

// Adds up the lengths while walking the fields, which proves that they lie back to back without
// padding.
TEST(RecordFieldsTest, EachFieldAtItsPlace) {
  tagRecordDataFile record{};
  const char* base = reinterpret_cast<const char*>(&record);
  size_t expected = 24;  // behind ALIAS
  for (int field = 0; field < PB_FIELD_COUNT; ++field) {
    SCOPED_TRACE(field);
    const char* place = GetRecordFieldOffset(&record, field);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(static_cast<size_t>(place - base), expected);
    expected += kLengths[field];
  }
  // After field 66 the sum must equal the struct's size, so nothing follows the last field either.
  EXPECT_EQ(expected, sizeof(tagRecordDataFile));
  // Fixed numbers guard against an error shared by table and struct: 24 + 32 + 3 * 128 + 254 = 694
  // for field 5.
  EXPECT_EQ(GetRecordFieldOffset(&record, 5) - base, 694);
  EXPECT_EQ(GetRecordFieldOffset(&record, 48) - base, 5778);
  for (int bad : {-1, 67, 1000}) EXPECT_EQ(GetRecordFieldOffset(&record, bad), nullptr) << bad;
  EXPECT_EQ(GetRecordFieldOffset(nullptr, 0), nullptr);
}

// strcpy checks no length, so the text and its terminator must fit the field: at most 31
// characters in field 0, 127 in fields 1 to 3.
void Put(tagRecordDataFile& r, int field, const char* text) {
  std::strcpy(GetRecordFieldOffset(&r, field), text);
}

// Fields 0 to 3 are trimmed and joined by single blanks, and a part that is empty or all blanks
// adds no separator: " ", "  Jean ", "   " and " Dupont" give "Jean Dupont".
TEST(FullNameTest, PrefixGivenMiddleSurname) {
  struct Case {
    const char* name;
    const char* title;
    const char* given;
    const char* middle;
    const char* surname;
    const char* expected;
  };
  const Case cases[] = {
      {"all four", "M.", "Jean", "Paul", "Dupont", "M. Jean Paul Dupont"},
      {"no prefix, no middle", "", "Jean", "", "Dupont", "Jean Dupont"},
      {"surname only", "", "", "", "Dupont", "Dupont"},
      {"prefix only", "Dr", "", "", "", "Dr"},
      {"nothing", "", "", "", "", ""},
      {"blank parts and blanks around", " ", "  Jean ", "   ", " Dupont", "Jean Dupont"},
      {"Windows-1252 bytes", "", "\xC9lise", "", "L\xE9vy", "\xC9lise L\xE9vy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagRecordDataFile record{};
    Put(record, 0, c.title);
    Put(record, 1, c.given);
    Put(record, 2, c.middle);
    Put(record, 3, c.surname);
    char name[128];
    // With no zero byte in the buffer beforehand, the comparison passes only if GetFullName writes
    // the terminator itself, even for an empty name.
    std::memset(name, '#', sizeof name);
    // The result is the length without the terminator, 19 for "M. Jean Paul Dupont".
    EXPECT_EQ(GetFullName(&record, name, 1, 1, 1, 1), static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(name, c.expected);
  }
}

// A full name cut inside a character ended in a stray lead byte, stored as the display name.
TEST(FullNameTest, CutKeepsWholeCharactersOfTheActiveCodePage) {
  // kept is the number of whole characters that fit in the 123 bytes: 41 * 3 = 123 fills them
  // exactly, while 61 * 2 = 122 leaves one byte unused rather than half a character.
  struct Case { const char* code_page; const char* character; size_t kept; };
  const Case cases[] = {{"65001", "\xE6\x97\xA5", 41},  // 123 bytes of room after "Dr. "
                        {"65001", "\xC3\xA9", 61},
                        {"932", "\x93\xFA", 61},
                        {"1252", "\xE9", 123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
#if defined(_WIN32)
    // The system's own code page, read once at startup; the registry cannot change it.
    if (std::to_string(GetACP()) != c.code_page) continue;
#endif
    qarn::test::RegistrySettings settings = qarn::test::DefaultSettings();
    settings.active_code_page = c.code_page;
    qarn::test::TestHost host(settings);
    // The engine holds on to the code page it has read, so it must read again once the host with
    // the new setting exists.
    QarnReloadActiveCodePage();
    // Grows to the most whole characters a 128-byte field takes with its terminator: 42 of three
    // bytes, 63 of two or 127 of one. Each is more than the name has room for, which forces the
    // cut.
    std::string given;
    while (given.size() + std::strlen(c.character) <= 127) given += c.character;
    tagRecordDataFile record{};
    Put(record, 0, "Dr.");
    Put(record, 1, given.c_str());
    char name[128];
    GetFullName(&record, name, 1, 1, 1, 1);
    std::string expected = "Dr. ";
    for (size_t i = 0; i < c.kept; ++i) expected += c.character;
    EXPECT_EQ(std::string(name), expected);
  }
  // The last case's host is gone here, so this reload keeps its code page from reaching later
  // tests.
  QarnReloadActiveCodePage();
}

TEST(FullNameTest, StaysInsideFieldsAndBuffer) {
  // Fields without terminators: each is read up to its length only.
  tagRecordDataFile record{};
  std::memset(&record, 'a', sizeof record);
  char buffer[160];
  std::memset(buffer, '#', sizeof buffer);
  // 127 characters and the terminator fill the 128 bytes: 32 of title, a blank, then the first 94
  // of the given name.
  EXPECT_EQ(GetFullName(&record, buffer, 1, 1, 1, 1), 127);
  EXPECT_EQ(std::strlen(buffer), 127u);
  EXPECT_EQ(std::string(buffer, 32), std::string(32, 'a')) << "the title first, 32 bytes";
  EXPECT_EQ(buffer[32], ' ');
  // The buffer is longer than 128 bytes so that a write past the limit lands in memory the test
  // owns and can inspect.
  EXPECT_EQ(buffer[128], '#') << "nothing past the 128 bytes";

  // A cut that falls right after a blank leaves no trailing blank.
  tagRecordDataFile two{};
  // 126 letters and the separating blank make 127, which leaves no room for the "D" of the
  // surname. The blank would then end the name, so it is dropped as well.
  std::memset(GetRecordFieldOffset(&two, 1), 'g', 126);
  Put(two, 3, "Dupont");
  char name[128];
  GetFullName(&two, name, 1, 1, 1, 1);
  EXPECT_EQ(std::string(name), std::string(126, 'g'));

  EXPECT_EQ(GetFullName(nullptr, name, 1, 1, 1, 1), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GetFullName(&two, nullptr, 1, 1, 1, 1), 0);
}

// The stored dword comes back as a signed LONG, hence -1 for all bits set. An absent value reads
// as 0.
TEST(OEVersionTest, FromTheRegistry) {
  const struct {
    const char* name;
    std::optional<uint32_t> stored;
    LONG expected;
  } cases[] = {{"absent", std::nullopt, 0}, {"4", 4, 4}, {"5", 5, 5}, {"6", 6, 6},
               {"all bits", 0xFFFFFFFFu, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qarn::test::RegistrySettings settings;
    settings.mail_client_version = c.stored;
    qarn::test::TestHost host(settings);
    EXPECT_EQ(GetOEVersion(), c.expected);
  }
  qarn::test::RegistrySettings text;
  text.extra = "[HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine]\n\"MailClientVersion\"=\"5\"\n";
  qarn::test::TestHost host(text);
  EXPECT_EQ(GetOEVersion(), 0) << "only a dword counts";
}

// Three ways to fail: no such file, a library without the driver factory, and a file that is no
// library. Each must leave ok() false and an error text.
TEST(DriverLoaderTest, ClearErrorsWhenTheLibraryIsNoDriver) {
  qarn::test::TestHost host;
  {
    qarn::PbDriver missing(host.dir().File("libnothing.so"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_NE(missing.error().find("libnothing.so"), std::string::npos) << missing.error();
  }
  {
    // This library does load, so the failure comes from looking up the factory, and the error must
    // name that function.
    qarn::PbDriver not_a_driver("qarnres.dll");
    EXPECT_FALSE(not_a_driver.ok());
    EXPECT_NE(not_a_driver.error().find(QARN_DRIVER_FACTORY_NAME), std::string::npos)
        << not_a_driver.error();
    EXPECT_EQ(not_a_driver.module(), nullptr) << "the library was freed again";
  }
  {
    qarn::test::WriteTextFile(host.dir().File("libjunk.so"), "not an ELF file");
    qarn::PbDriver junk(host.dir().File("libjunk.so"));
    EXPECT_FALSE(junk.ok());
    EXPECT_FALSE(junk.error().empty());
  }
}

}  // namespace
