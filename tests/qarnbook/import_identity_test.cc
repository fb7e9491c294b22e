// Contacts keep one identity across programs: every exported card carries a UID that stays the
// same from one export to the next, a card whose UID names a record of the book is that record
// (skipped, or written into it with --update; imported into a folder, it joins the folder),
// and a contact with the name and an e-mail
// address or phone number of one in the folder is a likely duplicate.
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"

namespace qarnbook_test {
namespace {

std::vector<std::string> Uids(const std::string& vcf) {
  std::vector<std::string> uids;
  const std::regex uid("\r\nUID:([^\r]*)\r\n");
  for (auto it = std::sregex_iterator(vcf.begin(), vcf.end(), uid); it != std::sregex_iterator();
       ++it) {
    uids.push_back((*it)[1]);
  }
  return uids;
}

// A Python that has the vobject package, "" when none has.
std::string PythonWithVobject() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    const std::string probe = std::string(python) + " -c 'import vobject' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return python;
  }
  return "";
}

// Was: exports carried no UID, so that programs that need one refused every card.
TEST_F(Qarnbook, EveryExportedCardCarriesAStableUid) {
  WriteFile(dir_.File("in.vcf"), NumberedCards(5));
  ASSERT_EQ(Q({"import", dir_.File("in.vcf")}).status, 0);
  for (const char* version : {"4.0", "3.0"}) {
    SCOPED_TRACE(version);
    std::vector<std::string> args = {"export", dir_.File("out.vcf")};
    if (std::string(version) == "3.0") args.push_back("--vcard3");
    ASSERT_EQ(Q(args).status, 0);
    const std::vector<std::string> first = Uids(ReadFile(dir_.File("out.vcf")));
    ASSERT_EQ(Q(args).status, 0);
    const std::vector<std::string> again = Uids(ReadFile(dir_.File("out.vcf")));
    ASSERT_EQ(first.size(), 5u) << ReadFile(dir_.File("out.vcf"));
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
    // Where an independent reader is installed, it finds the same UIDs.
    if (const std::string python = PythonWithVobject(); !python.empty()) {
      const std::string listed = dir_.File("uids.txt");
      const std::string script =
          "import sys, vobject\n"
          "for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
          "    print(card.uid.value)\n";
      WriteFile(dir_.File("uids.py"), script);
      ASSERT_EQ(std::system((python + " " + dir_.File("uids.py") + " " + dir_.File("out.vcf") +
                             " > " + listed).c_str()),
                0);
      std::string expected;
      for (const std::string& uid : first) expected += uid + "\n";
      EXPECT_EQ(ReadFile(listed), expected);
    }
    for (const std::string& uid : first) {
      EXPECT_TRUE(std::regex_match(uid, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-"
                                                   "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << uid;
    }
  }
}

// Was: importing an export of the book again stored every contact a second time, and an
// edited export could not update the records it came from.
TEST_F(Qarnbook, ACardWhoseUidNamesARecordIsThatRecord) {
  WriteFile(dir_.File("in.vcf"), NumberedCards(3));
  ASSERT_EQ(Q({"import", dir_.File("in.vcf")}).status, 0);
  const std::string exported = dir_.File("out.vcf");
  ASSERT_EQ(Q({"export", exported}).status, 0);
  std::string edited = ReadFile(exported);
  edited = std::regex_replace(edited, std::regex("c1@example.org"), "new1@example.org");
  WriteFile(dir_.File("edited.vcf"), edited);
  // Another book's export: the UIDs name nothing here, so its contacts are new ones.
  const std::string other = dir_.File("other.wab");
  ASSERT_EQ(Q({"create", other}).status, 0);
  WriteFile(dir_.File("foreign.vcf"), NumberedCards(5));
  ASSERT_EQ(Q({"import", dir_.File("foreign.vcf")}, other).status, 0);
  ASSERT_EQ(Q({"export", dir_.File("foreign-out.vcf")}, other).status, 0);
  RunSteps({
      {"the export again", {"import", exported}, 0,
       {"imported 0 of 3", "already in the book (by UID) 3:", "--update"}},
      {"an edited export", {"import", dir_.File("edited.vcf")}, 0,
       {"imported 0 of 3", "already in the book (by UID) 3:"}},
      {"an edited export with --update", {"import", dir_.File("edited.vcf"), "--update"}, 0,
       {"imported 0 of 3", "updated 3:"}},
      {"into a folder", {"mkdir", "Friends"}, 0, {}},
      {"the export into a folder", {"import", exported, "--into", "Friends"}, 0,
       {"imported 0 of 3", "already in the book (by UID) 3:", ", now also in Friends"}},
      {"again into the folder", {"import", exported, "--into", "Friends"}, 0,
       {"already in the book (by UID) 3:"}, {"now also in"}},
      {"the folder", {"count", "Friends"}, 0, {"Friends  3"}},
      // Given1's e-mail differs now: neither equal nor a likely duplicate.
      {"another book's export", {"import", dir_.File("foreign-out.vcf")}, 0,
       {"imported 3 of 5", "already there 2"}, {"likely duplicates"}},
  });
  EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), 6);
  const std::vector<std::string> contacts = Contacts(Q({"list", "--format", "json"}));
  EXPECT_EQ(std::count(contacts.begin(), contacts.end(), "Given1 Family1 new1@example.org"), 1)
      << testing::PrintToString(contacts);
}

// A UID that names no record of this book leaves the card a contact like any other.
TEST_F(Qarnbook, AUidThatNamesNoRecordHereIsANewContact) {
  WriteFile(dir_.File("in.vcf"), NumberedCards(1));
  struct Case {
    const char* name;
    bool delete_first;                      // the record deleted after the export
    std::string (*edit)(const std::string&);  // what becomes of the exported file
  };
  const Case cases[] = {
      {"the record deleted since the export", true, [](const std::string& v) { return v; }},
      {"a UID of another program",
       false,
       [](const std::string& v) {
         return std::regex_replace(v, std::regex("UID:[^\r]*"), "UID:1234-abcd@elsewhere");
       }},
      {"another row of this book",
       false,
       [](const std::string& v) {
         return std::regex_replace(v, std::regex("(UID:urn:uuid:[0-9a-f-]{30})[0-9a-f]{6}"),
                                   "$1ffffff");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    ASSERT_EQ(Q({"import", dir_.File("in.vcf")}).status, 0);
    ASSERT_EQ(Q({"export", dir_.File("out.vcf")}).status, 0);
    WriteFile(dir_.File("edited.vcf"), c.edit(ReadFile(dir_.File("out.vcf"))));
    if (c.delete_first) {
      ASSERT_EQ(Q({"delete", "#1"}).status, 0);
    }
    const Result r = Q({"import", dir_.File("edited.vcf"), "--allow-duplicates"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out.find("by UID"), std::string::npos) << r.all();
    EXPECT_NE(r.out.find(c.delete_first ? "imported 1 of 1" : "already there 1"),
              std::string::npos)
        << r.all();
  }
}

// Was: a contact that another program had exported with small differences (another note, a
// phone written otherwise) was stored beside the one already there.
TEST_F(Qarnbook, ALikelyDuplicateIsSkippedUnlessAllowed) {
  WriteFile(dir_.File("in.vcf"),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nEMAIL:Jane@Example.org\r\n"
            "TEL:+33 1 23 45 67 89\r\nEND:VCARD\r\n");
  struct Case {
    const char* name;
    std::string body;
    bool duplicate;
  };
  const Case cases[] = {
      {"the e-mail in another letter case", "N:Doe;Jane;;;\r\nEMAIL:jane@example.org\r\nNOTE:x\r\n",
       true},
      {"the phone written otherwise", "N:Doe;Jane;;;\r\nTEL:01 23 45 67 89\r\n", true},
      {"the name the other way round", "FN:Jane Doe\r\nEMAIL:jane@example.org\r\nNOTE:y\r\n",
       true},
      {"the same e-mail, another name", "N:Roe;Richard;;;\r\nEMAIL:jane@example.org\r\n", false},
      {"the same name, nothing else shared", "N:Doe;Jane;;;\r\nEMAIL:other@example.org\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("dup.vcf");
    WriteFile(file, "BEGIN:VCARD\r\nVERSION:3.0\r\n" + c.body + "END:VCARD\r\n");
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    ASSERT_EQ(Q({"import", dir_.File("in.vcf")}).status, 0);
    const Result r = Q({"import", file});
    EXPECT_EQ(r.status, 0) << r.all();
    if (c.duplicate) {
      EXPECT_NE(r.out.find("likely duplicates 1:"), std::string::npos) << r.all();
      EXPECT_NE(r.out.find("--allow-duplicates"), std::string::npos) << r.all();
      EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), 1);
      const Result allowed = Q({"import", file, "--allow-duplicates"});
      EXPECT_EQ(allowed.status, 0) << allowed.all();
      EXPECT_NE(allowed.out.find("imported 1 of 1"), std::string::npos) << allowed.all();
    } else {
      EXPECT_NE(r.out.find("imported 1 of 1"), std::string::npos) << r.all();
      EXPECT_EQ(r.out.find("likely duplicates"), std::string::npos) << r.all();
    }
    EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), 2);
  }
}

}  // namespace
}  // namespace qarnbook_test
