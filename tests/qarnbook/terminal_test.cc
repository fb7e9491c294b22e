// What qarnbook shows people: the folder tree with guides, kinds by name and both counts, and
// tables that fit the terminal (standard output on a pseudo-terminal), wide characters
// measured as they display.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// The columns a line of UTF-8 takes: CJK, kana and Hangul 2, combining marks 0, others 1.
size_t Columns(const std::string& line) {
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // The lead byte alone gives the length, so the text must be well-formed UTF-8: a stray
    // continuation byte would be taken for the start of a two-byte character.
    const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For 太 (E5 A4 AA) that gives 5, then 0x164, then 0x592A, which counts as two
    // columns below.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    // The bound on `i + k` keeps a sequence cut off at the end of the line from being read past
    // it.
    for (size_t k = 1; k < n && i + k < line.size(); ++k) cp = (cp << 6) | (line[i + k] & 0x3F);
    i += n;
    width += (cp >= 0x300 && cp <= 0x36F) ? 0 : (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ? 2 : 1;
  }
  return width;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A terminal turns "\n" into "\r\n" on output. Left in place, the carriage return would count
    // as a column and make a line that just fits look too wide.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The line of `text` that holds `part`, or "".
std::string LineWith(const std::string& text, const std::string& part) {
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

// Any run of blanks separates words, so column padding disappears and a cell with a blank in it
// becomes several words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Adds a run on a pseudo-terminal to the plain runs of the base fixture. OnTerminal hands back an
// untouched Result when no pseudo-terminal can be had; the caller takes status -1 with no output
// as that case and skips.
class Terminal : public Qarnbook {
 protected:
  // Runs `args` with standard output on a pseudo-terminal `columns` wide; what it showed.
  Result OnTerminal(const std::vector<std::string>& args, unsigned short columns,
                    const std::string& book = "") {
    Result r;
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal, and O_CLOEXEC
    // keeps the master side out of the spawned program.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      if (master >= 0) close(master);
      return r;
    }
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    // The width is set before the program starts, so it finds the right size whenever it asks.
    ioctl(master, TIOCSWINSZ, &size);
    SpawnOptions options;
    options.stdout_path = ptsname(master);
    Child child = Spawn(Global(args, book), options);
    std::string shown;
    bool done = false;
    // A terminal buffers only a little. Without a reader running beside Finish, a program with
    // long output would block in its write while Finish waited for it to end.
    std::thread reader([&] {
      char buffer[4096];
      while (true) {
        pollfd p{master, POLLIN, 0};
        // The time limit lets the loop look at `done` again. The flag counts only when nothing
        // came for 100 ms, so output still buffered when the program ends is read first.
        if (poll(&p, 1, 100) > 0) {
          const ssize_t n = read(master, buffer, sizeof buffer);
          if (n <= 0) break;
          shown.append(buffer, static_cast<size_t>(n));
        } else if (__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
          break;
        }
      }
    });
    r = Finish(child);
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    // Joining comes before both the close and the use of `shown`: the thread still reads from
    // `master` and appends to the string until then.
    reader.join();
    close(master);
    r.out = shown;
    return r;
  }
};

TEST_F(Terminal, FoldersDrawTheTreeWithKindsByNameAndBothCounts) {
  // Two is record #2 of A and is copied to A/B, so it sits in both folders. This is what tells a
  // count of contacts from a sum of folder sizes.
  RunSteps({
      {"A", {"mkdir", "A"}, 0, {}},
      {"A/B", {"mkdir", "A/B", "--kind", "3"}, 0, {}},
      {"A/B/C", {"mkdir", "A/B/C", "--kind", "5"}, 0, {}},
      {"D", {"mkdir", "D"}, 0, {}},
      {"one in A", {"add", "A", "NAME=One"}, 0, {}},
      {"two in A", {"add", "A", "NAME=Two"}, 0, {}},
      {"two in A/B too", {"copy", "#2", "--from", "A", "--to", "A/B"}, 0, {}},
      {"three in A/B", {"add", "A/B", "NAME=Three"}, 0, {}},
      {"four in A/B/C", {"add", "A/B/C", "NAME=Four"}, 0, {}},
  });
  const Result r = Q({"folders"});
  ASSERT_EQ(r.status, 0) << r.all();
  struct Row {
    const char* line;  // the folder's name with its guides
    std::vector<std::string> words;  // kind, records, with subfolders
  };
  // A holds One and Two; with B (Two, Three) and C (Four) below it the sum would be 5, but the
  // distinct contacts are 4. The escapes are the UTF-8 bytes of the guides: the bar before B and C
  // runs on because D still follows A, while nothing is drawn under B, the last child.
  const Row rows[] = {
      {"(/)", {"root", "4", "4"}},
      {"\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 A ", {"generic", "2", "4"}},  // Two counted once
      {"\xE2\x94\x82   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 B ", {"kind 3", "2", "3"}},
      {"\xE2\x94\x82       \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 C ", {"kind 5", "1", "1"}},
      {"\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 D ", {"generic", "0", "0"}},
  };
  EXPECT_NE(r.out.find("FOLDER"), std::string::npos);
  EXPECT_NE(LineWith(r.out, "KIND").find("RECORDS  WITH SUBFOLDERS  ID"), std::string::npos) << r.out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string line = LineWith(r.out, row.line);
    ASSERT_FALSE(line.empty()) << r.out;
    const std::string rest = line.substr(line.find(row.line) + std::string(row.line).size());
    std::string joined;
    // Both sides are joined with single blanks, so padding does not matter and "kind 3" compares
    // equal although it was split into two words.
    for (const std::string& w : Words(rest)) joined += w + " ";
    std::string wanted;
    for (const std::string& w : row.words) wanted += w + " ";
    // A match at position 0 is a prefix test: the folder's ID, which follows the counts, differs
    // from run to run and stays out of it.
    EXPECT_EQ(joined.rfind(wanted, 0), 0u) << line;
  }
}

TEST_F(Terminal, TablesFitTheTerminalAndIdentifiersWaitForDashDashIds) {
  const std::string book = dir_.File("world.wab");
  // 65001 is the Windows number of UTF-8; Windows-1252 has no room for the Japanese names below.
  ASSERT_EQ(Q({"setup", "--code-page", "65001"}, book).status, 0);
  ASSERT_EQ(Q({"create", book, "--replace"}, book).status, 0);
  ASSERT_EQ(Q({"mkdir", "Friends"}, book).status, 0);
  for (const std::vector<std::string>& add :
       {std::vector<std::string>{"add", "Friends", "SURNAME=Jean", "NAME=Martin", "COMPANY=Société Générale des Eaux",
                                 "E-MAIL(O)=jean.martin@long-domain.example.org"},
        {"add", "Friends", "SURNAME=山田", "NAME=太郎", "COMPANY=株式会社東京通信工業",
         "E-MAIL(O)=taro@example.jp"}}) {
    const Result r = Q(add, book);
    ASSERT_EQ(r.status, 0) << r.all();
  }
  const Result piped = Q({"list"}, book);
  // Away from a terminal the identifier is the last column, so the row's last word is the one to
  // look for later. The length check shows it is not the e-mail address, which has 35 characters.
  const std::string id = Words(LineWith(piped.out, "Martin")).back();
  ASSERT_GT(id.size(), 40u) << piped.out;

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"find", "example"}, {"folders"}}) {
    for (const unsigned short columns : {60, 100}) {
      SCOPED_TRACE(command[0] + " at " + std::to_string(columns));
      const Result r = OnTerminal(command, columns, book);
      if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "no pseudo-terminal here";
      EXPECT_EQ(r.status, 0) << r.all();
      EXPECT_EQ(r.out.find(id), std::string::npos) << r.out;
      for (const std::string& line : Lines(r.out)) EXPECT_LE(Columns(line), columns) << line;
      if (command[0] != "folders") {
        // The wide name's row and the other one start their columns at the same place.
        const std::string latin = LineWith(r.out, "Martin"), wide = LineWith(r.out, "太郎");
        ASSERT_FALSE(latin.empty() || wide.empty()) << r.out;
        // Widths are compared as displayed, not in bytes: 山田 is six bytes long but takes four
        // columns.
        EXPECT_EQ(Columns(latin.substr(0, latin.find(" *"))), Columns(wide.substr(0, wide.find(" *"))))
            << latin << "\n" << wide;
      }
      std::vector<std::string> asked = command;
      asked.push_back("--ids");
      const Result ids = OnTerminal(asked, columns, book);
      EXPECT_EQ(ids.status, 0) << ids.all();
      // `id` belongs to a contact, so the folder table cannot show it; for that command only the
      // ID heading is checked.
      if (command[0] != "folders") {
        EXPECT_NE(ids.out.find(id), std::string::npos) << ids.out;
      }
      EXPECT_NE(LineWith(ids.out, "ID").find("ID"), std::string::npos) << ids.out;
    }
  }
  // Not on a terminal: every column whole as before, identifiers included.
  EXPECT_NE(piped.out.find("jean.martin@long-domain.example.org"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace qarnbook_test
