// Folders that travel: a book exported (vCard 4.0, 3.0, CSV in both layouts) and imported into
// an empty book gives the same tree, memberships and values; group cards of other programs
// become folders; what cannot be made as the file says is reported.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"

namespace qarnbook_test {
namespace {

namespace fs = std::filesystem;

// One folder as a user sees it: its kind and its members' values.
struct FolderView {
  std::string kind;
  std::multiset<std::string> members;  // each record's JSON, without what a new book renews
  bool operator==(const FolderView& o) const { return kind == o.kind && members == o.members; }
};
using BookView = std::map<std::string, FolderView>;  // path -> folder

std::string Values(const std::string& record_json) {
  static const std::regex renewed(
      R"("id": "[0-9a-f]*", |"tagged": (true|false), |, "LASTMODIF": "[^"]*")");
  return std::regex_replace(record_json, renewed, "");
}

std::ostream& operator<<(std::ostream& out, const BookView& view) {
  for (const auto& [path, folder] : view) {
    out << path << " (kind " << folder.kind << ")\n";
    for (const std::string& m : folder.members) out << "    " << m << "\n";
  }
  return out;
}

struct Format;  // an export format, below

class FolderTransfer : public Qarnbook {
 protected:
  // Every folder of `book` at or below `base`, by its path below `base` ("/" for `base`
  // itself, left out unless `with_base`), as `folders` and `list` show them.
  BookView View(const std::string& book, const std::string& base = "", bool with_base = true) {
    BookView view;
    const Result folders = Q({"folders", "--format", "json"}, book);
    EXPECT_EQ(folders.status, 0) << folders.all();
    static const std::regex row(R"re("path": "((?:[^"\\]|\\.)*)", "level": \d+, "kind": (\d+))re");
    for (auto it = std::sregex_iterator(folders.out.begin(), folders.out.end(), row);
         it != std::sregex_iterator(); ++it) {
      std::string path;  // the JSON string's text
      const std::string quoted = (*it)[1];
      for (size_t i = 0; i < quoted.size(); ++i) path += quoted[i] == '\\' ? quoted[++i] : quoted[i];
      std::string below;
      if (base.empty()) {
        below = path;
      } else if (path == base) {
        below = "/";
      } else if (path.rfind(base + "/", 0) == 0) {
        below = path.substr(base.size() + 1);
      } else {
        continue;
      }
      if (below == "/" && !with_base) continue;
      FolderView& f = view[below];
      f.kind = (*it)[2];
      const Result list = Q({"list", path, "--format", "json"}, book);
      EXPECT_EQ(list.status, 0) << list.all();
      static const std::regex record("\\{[^\\n]*\\}");
      for (auto r = std::sregex_iterator(list.out.begin(), list.out.end(), record);
           r != std::sregex_iterator(); ++r) {
        f.members.insert(Values(r->str()));
      }
    }
    return view;
  }

  // A book of nested folders, a contact in two of them, an empty folder and names that need
  // escaping in a path and a CSV column.
  void MakeTree(const std::string& book) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"demo", book, "--replace"},
          {"mkdir", "Empty", "--kind", "4"},
          {"mkdir", "Odd\\/name; \\\\x"},
          {"mkdir", "Friends/Climbing/Alps/Kids", "--kind", "3"}}) {
      const Result r = Q(args, book);
      ASSERT_EQ(r.status, 0) << r.all();
    }
    const Result listed = Q({"list", "Friends/Climbing/Alps", "--format", "json"}, book);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("\"id\": \"([0-9a-f]+)\"")));
    for (const char* to : {"Odd\\/name; \\\\x", "Friends/Climbing/Alps/Kids"}) {
      const Result r = Q({"copy", m[1], "--from", "/", "--to", to}, book);
      ASSERT_EQ(r.status, 0) << r.all();
    }
  }

  // `book` exported in the format `f`: the file, or "" (a failure recorded) when the export
  // failed.
  std::string ExportAs(const Format& f, const std::string& book);

  std::string FreshBook(const std::string& name) {
    const std::string book = dir_.File(name);
    const Result created = Q({"create", book, "--replace"}, book);
    EXPECT_EQ(created.status, 0) << created.all();
    return book;
  }
};

// What a format cannot carry: CSV names a folder only through its members, and no kinds.
BookView WithoutEmptyFoldersOrKinds(BookView view) {
  for (auto it = view.begin(); it != view.end();) {
    it->second.kind = it->first == "/" ? it->second.kind : "any";
    it = it->second.members.empty() && it->first != "/" ? view.erase(it) : std::next(it);
  }
  return view;
}

struct Format {
  const char* name;
  const char* file;
  std::vector<std::string> options;
  bool whole_tree;  // empty folders and kinds too
};
const Format kFormats[] = {{"vCard 4.0", "out.vcf", {}, true},
                           {"vCard 3.0", "out.vcf", {"--vcard3"}, true},
                           {"CSV, Outlook's columns", "out.csv", {}, false},
                           {"CSV, keywords", "out.csv", {"--columns", "keywords"}, false}};

std::string FolderTransfer::ExportAs(const Format& f, const std::string& book) {
  const std::string file = dir_.File(f.file);
  std::vector<std::string> args{"export", file};
  args.insert(args.end(), f.options.begin(), f.options.end());
  const Result exported = Q(args, book);
  EXPECT_EQ(exported.status, 0) << exported.all();
  return exported.status == 0 ? file : "";
}

// Was: export wrote no folders at all, and import refused every group card.
TEST_F(FolderTransfer, ExportImportedIntoAnEmptyBookGivesTheSameTreeMembersAndValues) {
  const std::string source = dir_.File("source.wab");
  MakeTree(source);
  const BookView before = View(source);
  ASSERT_GE(before.size(), 10u) << before;
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string file = ExportAs(f, source);
    if (file.empty()) return;
    const std::string target = FreshBook("target.wab");
    const Result imported = Q({"import", file}, target);
    EXPECT_EQ(imported.status, 0) << imported.all();
    EXPECT_EQ(imported.out.find("not as in the file"), std::string::npos) << imported.all();
    const BookView after = View(target);
    if (f.whole_tree) {
      EXPECT_EQ(after, before) << "exported:\n" << before << "imported:\n" << after;
    } else {
      EXPECT_EQ(WithoutEmptyFoldersOrKinds(after), WithoutEmptyFoldersOrKinds(before))
          << "exported:\n" << before << "imported:\n" << after;
    }
    // Run again, the import finds every contact and folder there and changes nothing.
    const Result again = Q({"import", file}, target);
    EXPECT_EQ(again.status, 0) << again.all();
    EXPECT_NE(again.out.find("folders: 0 made"), std::string::npos) << again.all();
    EXPECT_EQ(View(target), after);
  }
}

// Was: a folder's export named no member of its sub-folders that the folder itself lacks.
TEST_F(FolderTransfer, AFolderExportCarriesItsSubfoldersWithEveryMemberIntoAnotherFolder) {
  const std::string source = dir_.File("source.wab");
  MakeTree(source);
  const BookView below = View(source, "Friends", /*with_base=*/false);
  ASSERT_TRUE(below.count("Climbing/Alps/Kids")) << below;
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string file = dir_.File(f.file);
    std::vector<std::string> args{"export", file, "--from", "Friends"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    ASSERT_EQ(Q(args, source).status, 0);
    const std::string target = FreshBook("target.wab");
    ASSERT_EQ(Q({"mkdir", "Old"}, target).status, 0);
    const Result imported = Q({"import", file, "--into", "Old"}, target);
    EXPECT_EQ(imported.status, 0) << imported.all();
    const BookView after = View(target, "Old", /*with_base=*/false);
    if (f.whole_tree) {
      EXPECT_EQ(after, below) << "exported:\n" << below << "imported:\n" << after;
    } else {
      EXPECT_EQ(WithoutEmptyFoldersOrKinds(after), WithoutEmptyFoldersOrKinds(below));
    }
  }
}

TEST_F(FolderTransfer, TheSharedFixturesRoundTripWithTheirFolders) {
  const fs::path dir = QARNBOOK_SHARED_CONTACTS;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared contact fixtures at " << dir;
  ASSERT_EQ(Q({"setup", "--code-page", "65001"}).status, 0);
  const std::string source = FreshBook("source.wab");
  std::set<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".vcf" || e.path().extension() == ".csv") files.insert(e.path());
  }
  for (const fs::path& file : files) Q({"import", file.string()}, source);
  const BookView before = View(source);
  ASSERT_TRUE(before.count("Staff")) << "the iCloud group card is a folder\n" << before;
  ASSERT_GE(before.at("/").members.size(), 90u);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string file = dir_.File(f.file);
    std::vector<std::string> args{"export", file};
    args.insert(args.end(), f.options.begin(), f.options.end());
    ASSERT_EQ(Q(args, source).status, 0);
    const std::string target = FreshBook("target.wab");
    const Result imported = Q({"import", file}, target);
    EXPECT_EQ(imported.status, 0) << imported.all();
    const BookView after = View(target);
    if (f.whole_tree) {
      EXPECT_EQ(after, before) << "exported:\n" << before << "imported:\n" << after;
    } else {
      EXPECT_EQ(WithoutEmptyFoldersOrKinds(after), WithoutEmptyFoldersOrKinds(before));
    }
  }
}

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + body + "END:VCARD\r\n";
}
std::string Person(const std::string& name, const std::string& uid) {
  return Card("FN:" + name + "\r\nN:" + name + ";;;;\r\nUID:" + uid + "\r\n");
}
std::string Group(const std::string& name, const std::string& uid,
                  const std::vector<std::string>& members) {
  std::string body = "KIND:group\r\nFN:" + name + "\r\nUID:" + uid + "\r\n";
  for (const std::string& m : members) body += "MEMBER:" + m + "\r\n";
  return Card(body);
}

TEST_F(FolderTransfer, GroupsThatCannotBeMadeAsTheFileSaysAreReported) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> paths;  // the folders made, sorted
    std::string said;
    int status = 0;  // 1 when the file gave the book nothing at all
  };
  const Case cases[] = {
      {"groups before their members, a member elsewhere",
       Group("Team", "urn:uuid:t", {"urn:uuid:a", "urn:uuid:gone"}) + Person("Ann", "urn:uuid:a"),
       {"Team"}, "1 member(s) of the group are not contacts of this file"},
      {"a group inside two groups",
       Group("A", "urn:uuid:ga", {"urn:uuid:gc"}) + Group("B", "urn:uuid:gb", {"urn:uuid:gc"}) +
           Group("C", "urn:uuid:gc", {}),
       {"A", "A/C", "B"}, "is inside 'A' already"},
      {"groups in a circle",
       Group("X", "urn:uuid:x", {"urn:uuid:y"}) + Group("Y", "urn:uuid:y", {"urn:uuid:x"}),
       {"X", "X/Y"}, "in a circle"},
      {"a name the code page cannot hold", Group("Łódź", "urn:uuid:l", {}), {},
       "folder not made", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = FreshBook("groups.wab");
    const std::string file = dir_.File("groups.vcf");
    WriteFile(file, c.file);
    const Result r = Q({"import", file}, book);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.out.find("folders not as in the file"), std::string::npos) << r.all();
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.all();
    std::vector<std::string> paths;
    for (const auto& [path, folder] : View(book)) {
      if (path != "/") paths.push_back(path);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

// Was: the members found there already on a rerun were left out of their folder.
TEST_F(FolderTransfer, AnInterruptedImportRunAgainPutsEveryMemberInItsFolder) {
  constexpr int kCards = 600;  // long enough to be stopped well before its end
  std::vector<std::string> uids;
  std::string people;
  for (int i = 0; i < kCards; ++i) {
    uids.push_back("urn:uuid:p" + std::to_string(i));
    people += Person("Person" + std::to_string(i), uids.back());
  }
  const std::string file = dir_.File("team.vcf");
  WriteFile(file, Group("Team", "urn:uuid:team", uids) + people);
  const Child child = Spawn(Global({"import", file}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountOf(Q({"count", "--format", "json"})) < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import stored nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const Result first = Finish(child);
  ASSERT_EQ(first.status, 128 + SIGINT) << first.all();
  EXPECT_EQ(first.out.find("folders:"), std::string::npos) << "no folder before the rerun";
  const Result rerun = Q({"import", file});
  EXPECT_EQ(rerun.status, 0) << rerun.all();
  EXPECT_NE(rerun.out.find("already there"), std::string::npos) << rerun.all();
  EXPECT_NE(rerun.out.find("folders: 1 made, 0 there already; 600 membership(s)"),
            std::string::npos) << rerun.all();
  EXPECT_EQ(CountOf(Q({"count", "Team", "--format", "json"})), kCards);
  EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), kCards);
}

// Was: a card's UID and the MEMBER naming it were made two ways, so a group card of a book
// named no card of its own export, and a member named only by its UID was found nowhere.
TEST_F(FolderTransfer, GroupCardsNameTheUidOfEachMembersCardAndARecordOfTheBook) {
  const std::string source = dir_.File("source.wab");
  MakeTree(source);
  for (const Format& f : kFormats) {
    if (std::string(f.file) != "out.vcf") continue;
    SCOPED_TRACE(f.name);
    const std::string file = ExportAs(f, source);
    if (file.empty()) return;
    const std::string text = ReadFile(file);
    std::set<std::string> cards, groups, members;
    static const std::regex uid("(?:^|\\n)UID:([^\\r]*)");
    static const std::regex member("(?:MEMBER|X-ADDRESSBOOKSERVER-MEMBER):([^\\r]*)");
    for (size_t at = text.find("BEGIN:VCARD"); at != std::string::npos;
         at = text.find("BEGIN:VCARD", at + 1)) {
      const std::string body = text.substr(at, text.find("END:VCARD", at) - at);
      const auto uids = std::distance(std::sregex_iterator(body.begin(), body.end(), uid),
                                      std::sregex_iterator());
      ASSERT_EQ(uids, 1) << "one UID per card:\n" << body;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(body, m, uid));
      const bool group = body.find("KIND:group") != std::string::npos;
      const std::string key = std::regex_replace(m[1].str(), std::regex("^urn:uuid:"), "");
      EXPECT_TRUE((group ? groups : cards).insert(key).second) << "a UID given twice: " << key;
      for (auto k = std::sregex_iterator(body.begin(), body.end(), member);
           k != std::sregex_iterator(); ++k) {
        members.insert(std::regex_replace((*k)[1].str(), std::regex("^urn:uuid:"), ""));
      }
    }
    ASSERT_FALSE(members.empty());
    for (const std::string& m : members) {
      EXPECT_TRUE(cards.count(m) || groups.count(m)) << "a MEMBER names no card of the file: " << m;
    }
    // A group card alone, naming a record of this book by the UID its export gave it.
    const std::string picked = dir_.File("picked.vcf");
    WriteFile(picked, Group(std::string("Picked ") + f.name, "urn:uuid:picked",
                            {"urn:uuid:" + *cards.begin()}));
    const Result imported = Q({"import", picked}, source);
    EXPECT_EQ(imported.status, 0) << imported.all();
    EXPECT_NE(imported.out.find("folders: 1 made, 0 there already; 1 membership(s)"),
              std::string::npos) << imported.all();
    EXPECT_EQ(CountOf(Q({"count", std::string("Picked ") + f.name, "--format", "json"}, source)),
              1);
  }
}

TEST_F(FolderTransfer, ExportOptionsForTheWrongFormatAreRefused) {
  RunSteps({
      {"an unknown layout", {"export", dir_.File("a.csv"), "--columns", "google"}, 2,
       {"--columns takes outlook"}},
      {"columns of a vCard", {"export", dir_.File("a.vcf"), "--columns", "keywords"}, 2,
       {"--columns is for CSV files"}},
      {"the default layout", {"export", dir_.File("b.csv")}, 0, {"exported 0 contact(s)"}},
  });
  EXPECT_EQ(ReadFile(dir_.File("b.csv")).rfind("Title,First Name,Middle Name,Last Name,", 0), 0u);
}

}  // namespace
}  // namespace qarnbook_test
