// The registry: the REGEDIT4 parser on strings, and RegOpenKeyExA/RegQueryValueExA over a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/win32/registry_text.h"
#include "src/host/win32.h"
#include "tests/support/host/registry_file.h"
#include "tests/support/host/temp_dir.h"

namespace {

using qarn::win32::ParseRegistryText;

// Keeps the terminating zero that string values store. Expected texts are therefore built with an
// explicit length one above the visible one, such as std::string("3", 2).
std::string Text(const qarn::win32::RegistryValue& v) {
  return std::string(v.data.begin(), v.data.end());
}

TEST(RegistryTextTest, ReadsEveryValueKindCaseInsensitively) {
  // The input mixes what the parser has to tolerate: a UTF-8 byte order mark, both kinds of line
  // ending, blank lines and comments. Quotes and backslashes are escaped twice, once for C++ and
  // once for the registry format, so four backslashes here are one in the value.
  const auto tree = ParseRegistryText(
      "\xEF\xBB\xBFREGEDIT4\r\n"
      "\r\n"
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n"
      "@=\"/usr/lib/x/libwab32.so\"\n"
      "\"Quoted \\\"Name\\\"\"=\"C:\\\\dir\\\\file \\\"q\\\"\"\n"
      "\"Version\"=dword:0000000a\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
      "\"Long\"=hex:01,02,\\\n"
      "  03\n");
  ASSERT_TRUE(tree.has_value());
  // The tree holds key paths and value names in lower case, so lookups in it must use lower case
  // too. Data keeps its case.
  const auto key = tree->find("hkey_local_machine\\software\\microsoft\\wab\\dllpath");
  ASSERT_NE(key, tree->end());
  const auto& values = key->second;
  EXPECT_EQ(values.at("").type, REG_SZ);
  EXPECT_EQ(Text(values.at("")), std::string("/usr/lib/x/libwab32.so", 23));  // with its zero
  // Fifteen visible characters after both levels of escaping are undone, plus the zero.
  EXPECT_EQ(Text(values.at("quoted \"name\"")), std::string("C:\\dir\\file \"q\"", 16));
  EXPECT_EQ(values.at("version").type, REG_DWORD);
  // A dword is written as one hexadecimal number but stored low byte first, so 0000000a becomes
  // 10, 0, 0, 0.
  EXPECT_EQ(values.at("version").data, (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(values.at("expand").type, REG_EXPAND_SZ);
  // The number in hex(2) is the value type, and the bytes are taken as they stand: all 8 are kept,
  // with no conversion to text. Plain hex, as in "Long", means REG_BINARY.
  EXPECT_EQ(values.at("expand").data, (std::vector<uint8_t>{0x25, 0, 0x41, 0, 0x25, 0, 0, 0}));
  EXPECT_EQ(values.at("long").type, REG_BINARY);
  // A backslash at the end of a line continues the list on the next one, whose leading blanks are
  // skipped.
  EXPECT_EQ(values.at("long").data, (std::vector<uint8_t>{1, 2, 3}));
  // The parents of a key exist too.
  EXPECT_NE(tree->find("hkey_local_machine\\software"), tree->end());
}

// Lines take effect in file order. Opening A a second time adds to it instead of starting afresh:
// x goes from "1" to "3", and y is removed by the lone '-'. A '-' inside the brackets removes the
// whole key B that was filled earlier.
TEST(RegistryTextTest, DeletionsAndLaterValuesWin) {
  const auto tree = ParseRegistryText(
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\"y\"=\"2\"\n"
      "[HKEY_CURRENT_USER\\A\\B]\n@=\"b\"\n"
      "[HKEY_CURRENT_USER\\A]\n\"x\"=\"3\"\n\"y\"=-\n"
      "[-HKEY_CURRENT_USER\\A\\B]\n");
  ASSERT_TRUE(tree.has_value());
  const auto& a = tree->at("hkey_current_user\\a");
  EXPECT_EQ(Text(a.at("x")), std::string("3", 2));
  EXPECT_EQ(a.count("y"), 0u);
  EXPECT_EQ(tree->count("hkey_current_user\\a\\b"), 0u);
}

// One bad line is enough to lose everything, even after a good header and a good key, so callers
// never see a half-read tree. In the "unknown escape" case the file text holds a single backslash
// before the d, which is neither an escaped backslash nor an escaped quote.
TEST(RegistryTextTest, MalformedTextIsRefusedWhole) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"no header", "[HKEY_LOCAL_MACHINE\\A]\n@=\"x\"\n"},
      {"wrong header", "REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n"},
      {"value before any key", "REGEDIT4\n@=\"x\"\n"},
      {"unterminated string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=\"x\n"},
      {"unknown escape", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=\"C:\\dir\"\n"},
      {"text after string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=\"x\" y\n"},
      {"dword too long", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=dword:123456789\n"},
      {"dword not hex", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=dword:12g4\n"},
      {"dword empty", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=dword:\n"},
      {"bad hex byte", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex:123\n"},
      {"dangling comma", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex:12,\n"},
      {"continuation at end", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex:12,\\\n"},
      {"bad hex type", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=hex(z):00\n"},
      {"unclosed section", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n"},
      {"unknown root", "REGEDIT4\n[HKEY_NOWHERE\\A]\n"},
      {"missing equals", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\" \"y\"\n"},
      {"stray line", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nhello\n"},
      {"unknown data", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n@=qword:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRegistryText(c.text).has_value());
  }
}

// Through the API, over a file that QARN_REGISTRY names.
class RegistryFileTest : public ::testing::Test {
 protected:
  // No reload call is needed after this: the tests rewrite the file between queries, and the next
  // RegOpenKeyExA sees the new content.
  void Write(const std::string& text) { qarn::test::WriteTextFile(path_, text); }
  void SetUp() override { setenv("QARN_REGISTRY", path_.c_str(), 1); }
  void TearDown() override { unsetenv("QARN_REGISTRY"); }

  // The value's type and bytes, or the failing status.
  LONG Query(const char* key_path, const char* name, DWORD* type, std::string* data) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
      // A failed open must leave the caller's handle null, so there is nothing to close on this
      // path.
      EXPECT_EQ(key, nullptr);
      return status;
    }
    char buffer[260] = {};
    // One less than the buffer, so its last byte stays zero whatever is stored.
    DWORD size = 259;
    status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<LPBYTE>(buffer), &size);
    // Uses the size the call reported, so a string arrives with its terminating zero. On failure
    // data keeps what it held before.
    if (status == ERROR_SUCCESS) data->assign(buffer, size);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return status;
  }

  qarn::test::TempDir dir_;
  // Depends on dir_ being declared first.
  std::string path_ = dir_.File("registry.reg");
};

TEST_F(RegistryFileTest, StringExpandableStringAndDword) {
  qarn::test::RegistrySettings settings;
  settings.wab_dll_path = "/opt/a b/libwab32.so";
  settings.mail_client_version = 6;
  Write(qarn::test::RegistryText(settings));

  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Query("Software\\Microsoft\\WAB\\DLLPath", "", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Twenty characters and the zero. The blank in the path must come through unchanged.
  EXPECT_EQ(data, std::string("/opt/a b/libwab32.so", 21));

  // Key and value names are case-insensitive; a null name is the default value.
  ASSERT_EQ(Query("SOFTWARE\\microsoft\\wab\\dllpath", nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);

  ASSERT_EQ(Query("Software\\Qarn\\Engine", "mailclientversion", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // The length is spelled out because the bytes after the 6 are zeros; without it the expected
  // string would end after one byte.
  EXPECT_EQ(data, std::string("\x06\0\0\0", 4));

  // Only the type may change with this setting; the bytes checked below are the same 21 as before.
  settings.wab_dll_path_expandable = true;
  Write(qarn::test::RegistryText(settings));
  ASSERT_EQ(Query("Software\\Microsoft\\WAB\\DLLPath", "", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ) << "an expandable string stays distinguishable";
  EXPECT_EQ(data, std::string("/opt/a b/libwab32.so", 21));
}

TEST_F(RegistryFileTest, MissingKeysValuesAndFiles) {
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine]\n\"A\"=\"1\"\n");
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(Query("Software\\Qarn\\Missing", "", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query("Software\\Qarn\\Engine", "B", &type, &data), ERROR_FILE_NOT_FOUND);

  // A malformed file is a missing key, not a partial one.
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine]\n\"A\"=\"1\"\ngarbage\n");
  EXPECT_EQ(Query("Software\\Qarn\\Engine", "A", &type, &data), ERROR_FILE_NOT_FOUND);

  // Binary junk.
  Write(std::string("\0\xff\x01REGEDIT4", 11));
  // The junk starts with a zero byte, so its length of 11 had to be given: three odd bytes and the
  // eight characters of the header. A header further in does not count.
  EXPECT_EQ(Query("Software\\Qarn\\Engine", "A", &type, &data), ERROR_FILE_NOT_FOUND);

  // No file at all, and a folder where the file should be.
  setenv("QARN_REGISTRY", dir_.File("none.reg").c_str(), 1);
  EXPECT_EQ(Query("Software\\Qarn\\Engine", "A", &type, &data), ERROR_FILE_NOT_FOUND);
  // TearDown removes the variable, so pointing it elsewhere here does not reach the next test.
  setenv("QARN_REGISTRY", dir_.path().c_str(), 1);
  EXPECT_EQ(Query("Software\\Qarn\\Engine", "A", &type, &data), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryFileTest, SmallBufferSizeQueryAndBadHandles) {
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n@=\"abcdef\"\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 0;
  // Without a data buffer the call succeeds and only reports the size: six letters and the zero
  // make 7.
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  char small[4];
  // The size works both ways: it carries the room available in and the room needed out. Here 4
  // goes in and 7 comes back with ERROR_MORE_DATA, which tells the caller how much to allocate.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  // A subkey opened from an open key.
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\Sub]\n@=\"s\"\n");
  HKEY sub = nullptr;
  // Sub exists only in the text written after K was opened, so this shows that opening through an
  // older handle looks at the current file.
  EXPECT_EQ(RegOpenKeyExA(key, "Sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "a closed key is refused, not followed";
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // With no place to put the handle, the call is refused even though the key path is valid.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// A registry that another user could change was read like any other, so whoever could write it
// chose the library every program loads. Such a file now reads as a missing key.
TEST_F(RegistryFileTest, AFileOthersCouldChangeReadsAsMissing) {
  const std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n@=\"v\"\n";
  // A second file outside path_, with good content and mode, to serve as a link target.
  const std::string own = dir_.File("own.reg");
  qarn::test::WriteTextFile(own, text);
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  const uid_t me = geteuid(), other = 4242;
  const std::string theirs = dir_.File("theirs.reg");
  qarn::test::WriteTextFile(theirs, text);
  // Giving a file away takes root. Without it this file stays the test user's own, and the cases
  // that depend on its owner are skipped in the loop.
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
  }
  struct Case {
    const char* name;
    bool needs_root;  // to give a file to another user
    bool found;
    std::function<void()> make;  // makes path_
  };
  // Returns a function that is run later, in the loop. Mode and owner are captured by value
  // because they are parameters of this outer call and are gone by then; what is captured by
  // reference lives until the test ends.
  auto file = [&](mode_t mode, uid_t owner) {
    return [&, mode, owner] {
      Write(text);
      // The mode is set explicitly because the umask trims the mode of a new file: under 022 a
      // request for 0664 would give 0644, and the case would test the wrong thing.
      ASSERT_EQ(chmod(path_.c_str(), mode), 0);
      if (owner != geteuid()) {
        ASSERT_EQ(chown(path_.c_str(), owner, owner), 0);
      }
    };
  };
  auto link_to = [&](const std::string& target, uid_t owner) {
    return [&, target, owner] {
      ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
      if (owner != geteuid()) {
        // lchown changes the owner of the link itself, where chown would follow it and change the
        // target.
        ASSERT_EQ(lchown(path_.c_str(), owner, owner), 0);
      }
    };
  };
  // A file is read only if it belongs to the user and neither group nor others may write it; being
  // readable by others does no harm. With a link, both the link and its target have to pass, so
  // either one in another user's hands is enough for a refusal.
  const Case cases[] = {
      {"own, 0644", false, true, file(0644, me)},
      {"own, 0600", false, true, file(0600, me)},
      {"own, group may write (0664)", false, false, file(0664, me)},
      {"own, others may write (0646)", false, false, file(0646, me)},
      {"another user's, 0644", true, false, file(0644, other)},
      {"own link to an own file", false, true, link_to(own, me)},
      {"another user's link to an own file", true, false, link_to(own, other)},
      {"own link to another user's file", true, false, link_to(theirs, me)},
      {"own link to nothing", false, false, link_to(dir_.File("none.reg"), me)},
      {"a pipe, read without waiting for a writer", false, false,
       [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // Each case starts with nothing at path_, since symlink and mkfifo fail on an existing name. A
    // link left in place would also send the next Write to its target. In the first round there is
    // nothing to remove, and the result is not looked at.
    unlink(path_.c_str());
    c.make();
    DWORD type = 0;
    std::string data;
    // A refused file gives the same status as a missing one, so the caller cannot tell them apart
    // by it.
    EXPECT_EQ(Query("K", "", &type, &data), c.found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(RegistryFileTest, FallsBackToTheUserConfigFolder) {
  // SetUp has set this variable, and it has to go before the folder under XDG_CONFIG_HOME is
  // considered.
  unsetenv("QARN_REGISTRY");
  const std::string config = dir_.File("config");
  // Made one level at a time, because mkdir does not create missing parents.
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((config + "/qarn").c_str(), 0700), 0);
  qarn::test::WriteTextFile(config + "/qarn/registry.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n@=\"y\"\n");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer getenv
  // returned. After that old_xdg only tells whether the variable existed.
  const std::string saved = old_xdg != nullptr ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  HKEY key = nullptr;
  // A failed EXPECT lets the test go on, so the environment is restored below in either case; an
  // ASSERT would return before that.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "X", 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key != nullptr) RegCloseKey(key);
  // A variable that was unset is unset again, not left as an empty string.
  if (old_xdg != nullptr) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
