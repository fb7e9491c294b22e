// qarnbook as a user runs it: the built program, started with command lines from tables, on
// books and a registry in a temporary folder of each test's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// Checks the exit status and printed text of the commands: 0 for success, 1 for an operation that
// failed, 2 for a command line that is refused. A table row holds a label, the arguments, the
// expected status, text that must appear and, optionally, text that must not. The rows of a table
// run on one book and registry, so a row sees what earlier rows changed, and moving one can shift
// the counts and #N positions that later rows expect. Tests call Q directly where they need the
// output itself or set up a state.
TEST_F(Qarnbook, FoldersAndRecordsThroughEveryOperation) {
  // The counts follow from folders holding references to records. Two adds make 2 records; the
  // copy into Friends/Bouldering only links Jean there, giving that folder 2 and leaving the root
  // at 2. Two moves then bring it to 1 and 0. A copy into the root does make a record, so the root
  // holds 3; removal from Friends keeps 3, deleting #3 leaves 2, and `empty Friends` takes one of
  // those, so the last `empty /` finds Jan's-style leftovers no longer linked: 2 in all.
  RunSteps({
      {"mkdir", {"mkdir", "Friends"}, 0, {"created the folder Friends"}},
      {"mkdir nested", {"mkdir", "Friends/Climbing", "--kind", "3"}, 0, {"Friends/Climbing"}},
      {"mkdir twice", {"mkdir", "Friends"}, 1, {"exists already"}},
      {"mkdir without parent", {"mkdir", "Nope/X"}, 1, {"no folder 'Nope'", "qarnbook folders"}},
      {"mkdir empty name", {"mkdir", "Friends//X"}, 2, {"empty folder name"}},
      {"mkdir bad kind", {"mkdir", "Other", "--kind", "9"}, 2, {"--kind"}},
      {"mkdir hidden kind", {"mkdir", "Other", "--kind", "2"}, 2, {"kind 2"}},
      {"mkdir slash in name", {"mkdir", "A\\/B"}, 0, {"A\\/B"}},
      {"folders tree", {"folders"}, 0, {"\n\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 Friends", "\n\xE2\x94\x82   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 Climbing", "A/B"}},
      {"folders json", {"folders", "--format", "json"}, 0,
       {"\"path\": \"/\", \"level\": 0, \"kind\": 0, \"kind_known\": true, \"id\": \"\"}",
        "\"name\": \"Climbing\", \"path\": \"Friends/Climbing\", \"level\": 2, \"kind\": 3, "
        "\"kind_known\": true",
        "\"path\": \"Friends\", \"level\": 1, \"kind\": 1, \"kind_known\": false"}},
      {"folders csv", {"folders", "--format", "csv"}, 0, {"name,path,level,kind,kind_known,id\r\n"}},
      {"add to folder", {"add", "Friends", "SURNAME=Jean", "NAME=Martin", "e-mail(o)=jean@example.org"}, 0, {}},
      {"add nested", {"add", "Friends/Climbing", "SURNAME=Zoë", "NAME=Dubois", "ANNIV1=21.3.1984"}, 0, {}},
      {"count folder", {"count", "Friends", "--format", "json"}, 0, {"\"path\": \"Friends\", \"count\": 1"}},
      {"count root", {"count", "--format", "json"}, 0, {"\"path\": \"/\", \"count\": 2"}},
      {"count csv", {"count", "Friends/Climbing", "--format", "csv"}, 0, {"path,count\r\nFriends/Climbing,1"}},
      {"list", {"list", "Friends"}, 0, {"#1", "Jean Martin", "jean@example.org"}, {"Zoë"}},
      {"list json", {"list", "--format", "json"}, 0, {"\"E-MAIL(O)\": \"jean@example.org\"", "\"ANNIV1\": \"19840321\""}},
      {"show", {"show", "#1", "--in", "Friends/Climbing"}, 0, {"SURNAME", "Zoë", "tagged"}},
      {"show csv", {"show", "#1", "--in", "Friends/Climbing", "--format", "csv"}, 0, {"id,tagged,SURNAME,NAME", "Zoë"}},
      {"rename", {"rename", "Friends/Climbing", "Bouldering"}, 0, {"renamed"}},
      {"rename root", {"rename", "/", "X"}, 2, {"root"}},
      {"rename to a sibling", {"rename", "Friends/Bouldering", "Bouldering"}, 0, {}},
      {"folders after rename", {"folders"}, 0, {"Bouldering"}, {"Climbing"}},
      {"copy into folder", {"copy", "#1", "--from", "Friends", "--to", "Friends/Bouldering"}, 0, {"now also in"}},
      {"count after copy", {"count", "Friends/Bouldering", "--format", "json"}, 0, {"\"count\": 2"}},
      {"move between folders", {"move", "#1", "--from", "Friends/Bouldering", "--to", "Friends"}, 0, {"moved 'Zoë Dubois'"}},
      {"count of the target", {"count", "Friends", "--format", "json"}, 0, {"\"count\": 2"}},
      {"count of the source", {"count", "Friends/Bouldering", "--format", "json"}, 0, {"\"count\": 1"}},
      {"move to root", {"move", "#1", "--from", "Friends/Bouldering", "--to", "/"}, 0, {"stays in the root"}},
      {"count after move", {"count", "Friends/Bouldering", "--format", "json"}, 0, {"\"count\": 0"}},
      {"move root to root", {"move", "#1", "--to", "/"}, 0, {"nothing to move"}},
      {"move without --to", {"move", "#1"}, 2, {"--to"}},
      {"copy into root", {"copy", "#1", "--to", "/"}, 0, {"new record"}},
      {"count after duplicate", {"count", "--format", "json"}, 0, {"\"count\": 3"}},
      {"untag", {"tag", "#2", "--off"}, 0, {"untagged"}},
      {"untagged", {"show", "#2", "--format", "json"}, 0, {"\"tagged\": false"}},
      {"tag", {"tag", "#2"}, 0, {"tagged"}},
      {"tagged", {"show", "#2", "--format", "json"}, 0, {"\"tagged\": true"}},
      {"update", {"update", "#1", "PHONE(STD)=+33 1 00", "--in", "Friends"}, 0, {"updated"}},
      {"updated", {"show", "#1", "--in", "Friends", "--format", "json"}, 0,
       {"\"PHONE(STD)\": \"+33 1 00\"", "\"E-MAIL(O)\": \"jean@example.org\""}},
      {"empty a field", {"update", "#1", "--in", "Friends", "PHONE(STD)="}, 0, {}},
      {"emptied", {"show", "#1", "--in", "Friends", "--format", "json"}, 0, {"jean@example.org"}, {"PHONE(STD)"}},
      {"delete from folder", {"delete", "#1", "--from", "Friends"}, 0, {"stays in the book"}},
      {"count after removal", {"count", "--format", "json"}, 0, {"\"count\": 3"}},
      {"delete from book", {"delete", "#3"}, 0, {"deleted"}},
      {"count after delete", {"count", "--format", "json"}, 0, {"\"count\": 2"}},
      {"empty folder", {"empty", "Friends"}, 0, {"removed 1 record(s)"}},
      {"count emptied", {"count", "Friends", "--format", "json"}, 0, {"\"count\": 0"}},
      {"rmdir", {"rmdir", "Friends"}, 0, {"and the 1 folder(s) inside it"}},
      {"folders after rmdir", {"folders"}, 0, {"A/B"}, {"Friends", "Bouldering"}},
      {"rmdir root", {"rmdir", "/"}, 2, {"empty /"}},
      {"empty root", {"empty", "/"}, 0, {"deleted all 2"}},
      {"list empty", {"list"}, 0, {"no records"}},
  });
}

TEST_F(Qarnbook, UserErrorsSayWhatToDo) {
  // The book holds exactly one record when the table starts. The row that asks for #5 depends on
  // it, as its message must say the book holds 1 record.
  ASSERT_EQ(Q({"add", "SURNAME=Jean", "NAME=Martin"}).status, 0);
  WriteFile(dir_.File("foreign.wab"), "this is a text file, not an address book\n");
  WriteFile(dir_.File("empty.wab"), "");
  {
    // Takes a real book and overwrites only its first 100 bytes, the length of an SQLite file
    // header, so the rest is still a book's content. The size check keeps the loop inside the
    // string.
    std::string damaged = ReadFile(book_);
    ASSERT_GT(damaged.size(), 100u);
    for (size_t i = 0; i < 100; ++i) damaged[i] = static_cast<char>(0xA5);
    WriteFile(dir_.File("damaged.wab"), damaged);
  }
  // Serves two rows: as a --book argument it is refused for its name, with status 2, and as an
  // import source it is refused for its content, with status 1.
  WriteFile(dir_.File("notes.txt"), "");
  // The name ends in .wab, so it passes the check of the name and the refusal has to come from its
  // being a folder.
  std::filesystem::create_directory(dir_.File("folder.wab"));
  // Longer than the 127 bytes COMPANY keeps, and made of one-byte characters, so the warning must
  // read 127 of 200.
  const std::string too_long(200, 'c');
  // Nearly all rows fail and leave the book as it was. The rows that do add a record, NAME=Roux
  // and the long COMPANY, stand after the one that expects a single record in the book; keep that
  // order.
  RunSteps({
      {"missing book", {"--book", dir_.File("none.wab"), "list"}, 1, {"does not exist", "qarnbook create"}},
      {"foreign file", {"--book", dir_.File("foreign.wab"), "list"}, 1, {"OpenBook failed", "qarnbook create"}},
      {"damaged file", {"--book", dir_.File("damaged.wab"), "folders"}, 1, {"OpenBook failed"}},
      {"empty file", {"--book", dir_.File("empty.wab"), "count"}, 1, {"empty file"}},
      {"a folder", {"--book", dir_.File("folder.wab"), "count"}, 1, {"is a folder"}},
      {"not a book name", {"--book", dir_.File("notes.txt"), "list"}, 2, {".wab"}},
      {"create over a file", {"create", book_}, 1, {"--replace"}},
      {"unknown command", {"frobnicate"}, 2, {"no command 'frobnicate'", "--help"}},
      {"unknown option", {"list", "--colour"}, 2, {"--colour", "list --help"}},
      {"missing argument", {"show"}, 2, {"usage: qarnbook show REF"}},
      {"too many arguments", {"count", "/", "/"}, 2, {"usage"}},
      {"format not taken", {"add", "NAME=x", "--format", "json"}, 2, {"--format is for"}},
      {"bad format", {"list", "--format", "xml"}, 2, {"table, json or csv"}},
      {"option without value", {"show", "#1", "--in"}, 2, {"--in needs a value"}},
      // An empty registry name was ignored and the default registry used in its place.
      {"empty registry name", {"--registry", "", "count"}, 2, {"--registry needs a file name"}},
      {"empty registry name joined", {"--registry=", "count"}, 2, {"--registry needs a file name"}},
      {"bad path", {"list", "Nowhere"}, 1, {"no folder 'Nowhere'", "qarnbook folders"}},
      {"path unrepresentable", {"list", "Łódź"}, 2, {"Ł", "Windows-1252"}},
      {"position zero", {"show", "#0"}, 2, {"#1"}},
      {"position beyond", {"show", "#5"}, 1, {"holds 1 record(s)", "qarnbook list"}},
      {"position not a number", {"show", "#one"}, 2, {"not a position"}},
      {"not an identifier", {"show", "xyz"}, 2, {"identifier in hex"}},
      {"unknown identifier", {"show", "00ff00ff"}, 1, {"no record 00ff00ff"}},
      {"identifier too long", {"show", std::string(600, 'a')}, 2, {"identifier in hex"}},
      {"unknown field", {"add", "FOO=1"}, 2, {"no field 'FOO'", "qarnbook mapping"}},
      {"not an assignment", {"add", "/", "NAME"}, 2, {"FIELD=VALUE"}},
      {"nothing to add", {"add"}, 2, {"usage"}},
      {"only unmapped fields", {"add", "TELCAR=1"}, 2, {"not mapped"}},
      {"unmapped field warns", {"add", "NAME=Roux", "TELCAR=1"}, 0, {"TELCAR is not mapped"}},
      {"value too long", {"add", "COMPANY=" + too_long}, 0, {"COMPANY was cut to 127 of 200"}},
      {"unrepresentable value", {"add", "NAME=Łukasz"}, 2, {"NAME", "\"Ł\"", "Windows-1252"}},
      {"broken UTF-8", {"add", "NAME=\xff\xfe"}, 2, {"not valid UTF-8"}},
      {"not a date", {"add", "NAME=X", "ANNIV1=31.02.2000"}, 2, {"ANNIV1", "not a date"}},
      {"last modification", {"update", "#1", "LASTMODIF=x"}, 2, {"LASTMODIF"}},
      {"update without fields", {"update", "#1"}, 2, {"FIELD=VALUE"}},
      {"import missing file", {"import", dir_.File("none.vcf")}, 1, {"cannot read"}},
      {"import unknown format", {"import", dir_.File("notes.txt")}, 1, {"neither a vCard nor a CSV"}},
      {"export unknown format", {"export", dir_.File("out.txt")}, 2, {".vcf", ".csv"}},
      {"export vcard3 csv", {"export", dir_.File("out.csv"), "--vcard3"}, 2, {"--vcard3"}},
      {"export into missing folder", {"export", dir_.File("no/such/out.vcf")}, 1, {"cannot write"}},
      {"mapping bad row", {"mapping", "NAME=99"}, 2, {"0 to 56"}},
      {"mapping unknown field", {"mapping", "NOPE=1"}, 2, {"no field 'NOPE'"}},
  });
}

// A book damaged inside (its header intact) fails the operations that meet the damage, with
// a message; none crashes.
TEST_F(Qarnbook, DamagedBookFailsWithoutACrash) {
  const std::string demo = dir_.File("demo.wab");
  ASSERT_EQ(Q({"demo", demo}).status, 0);
  const std::string good = ReadFile(demo);
  // Guarantees at least two rounds of the loop below: a book of 16385 bytes is damaged at 4096 and
  // then at 12288.
  ASSERT_GT(good.size(), 16384u);
  // Starting at 4096 leaves the header alone, so the book can still be recognised and the damage
  // is met later, while a command reads or writes. Steps of 8192 with damage 3000 bytes long keep
  // the damaged stretches apart.
  for (size_t offset = 4096; offset < good.size(); offset += 8192) {
    SCOPED_TRACE("damage at " + std::to_string(offset));
    std::string bad = good;
    // Changes every third byte, about 1000 in a stretch. XOR with a value other than zero alters a
    // byte whatever it held, and std::min stops the loop at the end of a short last stretch.
    for (size_t i = offset; i < std::min(bad.size(), offset + 3000); i += 3) bad[i] ^= 0x5a;
    const std::string book = dir_.File("damaged-" + std::to_string(offset) + ".wab");
    WriteFile(book, bad);
    // The commands share one damaged book and run in this order, reads first and removals last, so
    // a later one also works on whatever an earlier one managed to write.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"folders"}, {"list", "Friends"}, {"show", "#1"},
                                               {"export", dir_.File("d.vcf")}, {"add", "NAME=x"},
                                               {"update", "#1", "NAME=y"}, {"empty", "Family"},
                                               {"rmdir", "Work"}}) {
      SCOPED_TRACE(args[0]);
      const Result r = Q(args, book);
      // Success is accepted too, because a command may never touch the damaged stretch. Status 2
      // is not: these command lines are well formed, so blaming them would hide the real cause.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.all();
      if (r.status == 1) {
        EXPECT_NE(r.err.find("qarnbook: "), std::string::npos) << r.err;
      }
    }
  }
}

// The names are listed by hand, so a command is checked here only once its name is added. Each
// must appear in the general help and have a help page of its own with a runnable example.
TEST_F(Qarnbook, EveryCommandHasHelpWithAnExample) {
  const Result help = RunQarnbook({"--help"});
  ASSERT_EQ(help.status, 0);
  for (const char* command :
       {"setup", "demo", "create", "folders", "mkdir", "rename", "rmdir", "empty", "count", "list",
        "show", "add", "update", "delete", "move", "copy", "tag", "fields", "mapping", "import",
        "export", "watch", "capabilities"}) {
    SCOPED_TRACE(command);
    // The two spaces tie the match to an indented entry of the command list; in running text a
    // word has a single space before it.
    EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos);
    const Result r = RunQarnbook({command, "--help"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("example:\n  qarnbook"), std::string::npos) << r.out;
  }
  EXPECT_EQ(RunQarnbook({}).status, 2);
}

TEST_F(Qarnbook, ReadOnlyBookReadsButRefusesChanges) {
  // The record has to be added while the book is still writable; the `list` row then shows that
  // reading goes on working.
  ASSERT_EQ(Q({"add", "SURNAME=Jean", "NAME=Martin"}).status, 0);
  ASSERT_EQ(chmod(book_.c_str(), 0444), 0);
  // Root writes any file whatever its mode: make the file immutable instead, where it can be.
  struct Mutable {
    std::string path;
    bool set = false;
    // Runs on every way out of the test body, including the skip and a failed assertion, and
    // before the fixture's own cleanup. Without it the immutable file could not be deleted with
    // its temporary folder.
    ~Mutable() {
      if (set) SetImmutable(path, false);
    }
  } guard{book_};
  // access() still reporting W_OK after mode 0444 means the mode does not bind this user. `set`
  // records whether the flag was really applied, so the destructor clears only what was set here.
  if (access(book_.c_str(), W_OK) == 0) guard.set = SetImmutable(book_, true);
  // Asks again instead of relying on the flag: if the book can still be written, the refusals
  // expected below would not happen and the test would fail for no fault of the program.
  if (access(book_.c_str(), W_OK) == 0) GTEST_SKIP() << "the book stays writable (root, no immutable flag)";
  RunSteps({
      {"list", {"list"}, 0, {"Jean Martin"}},
      {"add", {"add", "NAME=Roux"}, 1, {"CreateRecord failed", "read-only", "chmod"}},
      {"update", {"update", "#1", "NAME=Roux"}, 1, {"UpdateRecord failed", "read-only"}},
      {"mkdir", {"mkdir", "X"}, 1, {"CreateFolder failed", "read-only"}},
  });
}

TEST_F(Qarnbook, SetupIsIdempotentAndKeepsOtherValues) {
  // Kept as one string so that the search after the setups finds it only if key, value and line
  // ends all survived unchanged.
  const std::string other = "[HKEY_CURRENT_USER\\Software\\Other]\n\"Colour\"=\"blue\"\n";
  WriteFile(registry_, "REGEDIT4\n\n" + other);
  // The rows build on each other: the second finds nothing to write, the third lowers the version
  // to 4, and `tag` then fails because of it. The last row is refused, so the file read afterwards
  // must still hold version 4.
  RunSteps({
      {"first", {"setup"}, 0, {"wrote the registry", registry_}},
      {"again", {"setup"}, 0, {"up to date"}},
      {"version 4", {"setup", "--mail-client-version", "4"}, 0, {"below 5"}},
      {"tag needs version 5", {"tag", "#1"}, 1, {"mail client version 5", "qarnbook setup"}},
      {"bad version", {"setup", "--mail-client-version", "x"}, 2, {"--mail-client-version"}},
  });
  const std::string text = ReadFile(registry_);
  EXPECT_NE(text.find(other), std::string::npos) << text;
  // The match stops at the opening quote because the library's path depends on the machine; it
  // still requires the default value to follow directly after its key.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath]\n@=\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"MailClientVersion\"=dword:00000004"), std::string::npos) << text;
  // Together with the line above, this shows that the version was replaced: 4 is there and no 6
  // remains beside it.
  EXPECT_EQ(text.find("dword:00000006"), std::string::npos) << text;

  // A file with CRLF line ends keeps them, and a second run finds it up to date.
  WriteFile(registry_, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"Colour\"=\"blue\"\r\n");
  ASSERT_EQ(Q({"setup"}).status, 0);
  // A quote directly followed by a line feed can only come from a line ending in LF alone, since
  // in a CRLF file a carriage return stands between them. One such line written by setup would
  // fail this.
  EXPECT_EQ(ReadFile(registry_).find("\"\n"), std::string::npos) << ReadFile(registry_);
  EXPECT_NE(Q({"setup"}).out.find("up to date"), std::string::npos);
  EXPECT_EQ(Q({"list"}).status, 0);

  // Without the library registered, every command says to run setup.
  WriteFile(registry_, "REGEDIT4\n");
  const Result r = Q({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qarnbook setup"), std::string::npos) << r.err;
  // A malformed registry file is not overwritten with values the engine could not read.
  WriteFile(registry_, "not a registry\n");
  const Result bad = Q({"setup"});
  EXPECT_EQ(bad.status, 1) << bad.all();
  EXPECT_NE(bad.err.find("malformed"), std::string::npos) << bad.err;
  EXPECT_EQ(ReadFile(registry_), "not a registry\n");
}

TEST_F(Qarnbook, MappingIsKeptBesideTheRegistryAndUsedAtEveryOpen) {
  // An unmapped field costs a warning, not the record, so Roux is stored as #1 without MANAGER and
  // Faure becomes #2 with it on row 52. After the reset the same #2 is shown without MANAGER,
  // which proves that reading goes through the mapping as well as writing.
  RunSteps({
      {"unmapped", {"add", "NAME=Roux", "MANAGER=Claire"}, 0, {"MANAGER is not mapped"}},
      {"map", {"mapping", "MANAGER=52"}, 0, {"MANAGER", "(changed)", "qarnbook-mapping.txt"}},
      {"mapped", {"add", "NAME=Faure", "MANAGER=Claire"}, 0, {}, {"not mapped"}},
      {"read through the mapping", {"show", "#2", "--format", "json"}, 0, {"\"MANAGER\": \"Claire\""}},
      {"fields shows it", {"fields"}, 0, {"MANAGER"}},
      {"fields json", {"fields", "--format", "json"}, 0, {"\"row\": 52", "\"fields\": [\"MANAGER\"]"}},
      {"reset", {"mapping", "--reset"}, 0, {"default again"}, {"(changed)"}},
      {"no longer read", {"show", "#2", "--format", "json"}, 0, {"Faure"}, {"MANAGER"}},
  });
  // A reset removes the mapping file; it does not leave one behind that spells out the defaults.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("config/qarnbook-mapping.txt")));
}

TEST_F(Qarnbook, LongNotesStayWholeThroughAddUpdateAndCopy) {
  std::string notes;
  // Twelve lines come to 422 bytes, counting é as two, and `fin` makes 425. The last word has no
  // line break after it, so a value that lost its tail could not pass for the whole one.
  for (int i = 0; i < 12; ++i) notes += "Ligne " + std::to_string(i) + " des notes, assez longue é\n";
  notes += "fin";
  ASSERT_GT(notes.size(), 300u);
  ASSERT_EQ(Q({"mkdir", "F"}).status, 0);
  ASSERT_EQ(Q({"add", "F", "NAME=Roux", "NOTES=" + notes}).status, 0);
  // The update names only PHONE(STD), so NOTES must come through it untouched. The copy into the
  // root makes a second record, #2, whose notes are compared in full, as a copy could cut them on
  // its own.
  RunSteps({
      {"added", {"show", "#1", "--format", "json"}, 0, {"\"NOTES\": " + Json(notes)}},
      {"update another field", {"update", "#1", "PHONE(STD)=1"}, 0, {}},
      {"updated", {"show", "#1", "--format", "json"}, 0, {"\"NOTES\": " + Json(notes), "\"PHONE(STD)\": \"1\""}},
      {"copy to root", {"copy", "#1", "--from", "F", "--to", "/"}, 0, {"new record"}},
      {"copied", {"show", "#2", "--format", "json"}, 0, {"\"NOTES\": " + Json(notes)}},
      {"list json", {"list", "--format", "json"}, 0, {"\"NOTES\": " + Json(notes)}},
  });
}

TEST_F(Qarnbook, ControlCharactersAreShownNotSentToTheTerminal) {
  // Puts an escape sequence in NAME and a bare carriage return in NOTES. The quotes keep the
  // carriage return part of the value, so it is not taken for the end of a row.
  WriteFile(dir_.File("evil.csv"), "SURNAME,NAME,NOTES\r\nEve,\"Red\x1b[31m\",\"a\rb\"\r\n");
  ASSERT_EQ(Q({"import", dir_.File("evil.csv")}).status, 0);
  // `delete` comes last because it removes the one record the others work on. All four print the
  // name, so each is checked for it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"show", "#1"}, {"update", "#1", "PHONE(STD)=1"}, {"delete", "#1"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Q(args);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.all().find('\x1b'), std::string::npos) << r.all();
    EXPECT_EQ(r.all().find('\r'), std::string::npos) << r.all();
    // The name must remain visible with its escape character spelled out as the four characters
    // \\x1b; dropping the character silently would pass the two checks above but not this one.
    EXPECT_NE(r.all().find("Red\\x1b[31m"), std::string::npos) << r.all();
  }
}

// The record read leaves out dates before 1752; an update must not remove them.
TEST_F(Qarnbook, OldDatesSurviveAnUpdate) {
  ASSERT_EQ(Q({"add", "NAME=Bach", "ANNIV1=1685-03-21"}).status, 0);
  RunSteps({
      {"shown", {"show", "#1", "--format", "json"}, 0, {"\"ANNIV1\": \"16850321\""}},
      {"update", {"update", "#1", "SURNAME=Johann Sebastian"}, 0, {}},
      {"kept", {"list", "--format", "json"}, 0, {"\"ANNIV1\": \"16850321\"", "Johann Sebastian"}},
  });
}

// Every field the mapping keeps goes through add, show --format json, export and import in
// both formats, and comes back as it was.
TEST_F(Qarnbook, EveryMappedFieldRoundTrips) {
  const std::vector<std::string> fields = MappedFields();
  // Guards against a short or empty field list, with which the loops below would pass while
  // checking almost nothing.
  ASSERT_GE(fields.size(), 50u);
  std::map<std::string, std::string> values;
  // Holds a line break, a comma, quotes and a semicolon, the characters CSV or vCard must quote or
  // escape, and is then padded to at least 300 bytes so that long values are covered too.
  std::string long_notes = "Première ligne\nDeuxième ligne, avec \"guillemets\"; et point-virgule";
  while (long_notes.size() < 300) long_notes += " encore du texte";
  for (const std::string& f : fields) {
    // The field's keyword is part of its value, so two fields swapped on the way are noticed, and
    // the é makes each pass through the code page conversion.
    std::string v = "v " + f + " é";
    if (f == "ANNIV1") v = "19800321";
    else if (f == "ANNIV2") v = "20010615";
    else if (f == "EMULATION") v = "e1";
    else if (f == "NOTES") v = long_notes;
    else if (f == "PHOTO") v = "http://example.org/photo.jpg";
    else if (f.rfind("E-MAIL", 0) == 0) v = "mail." + std::to_string(values.size()) + "@example.org";
    else if (f.rfind("URL", 0) == 0) v = "http://example.org/" + std::to_string(values.size());
    else if (f == "USER1" || f == "USER2" || f == "USER3") v = f + " é";
    values[f] = v;
  }
  // Set after the loop so that they hold whether or not the mapping lists these two fields; a
  // value the loop gave them is replaced.
  values["CATEGORY"] = "Amis,Travail";
  values["RINGTONES"] = "bell.wav";
  std::vector<std::string> add{"add"};
  for (const auto& [f, v] : values) add.push_back(f + "=" + v);
  const Result added = Q(add);
  ASSERT_EQ(added.status, 0) << added.all();
  // Success alone is not enough: a value cut or a field not mapped gives a warning and still
  // status 0, and the comparisons below would then fail with a less direct cause.
  EXPECT_EQ(added.err, "");

  // Looks for each field and its value as one piece of JSON, so a right value under a wrong field
  // does not count. A failed ASSERT leaves only this lambda; the test goes on to the next stage.
  auto check = [&](const std::string& book, const char* stage) {
    SCOPED_TRACE(stage);
    const Result shown = Q({"show", "#1", "--format", "json"}, book);
    ASSERT_EQ(shown.status, 0) << shown.all();
    for (const auto& [f, v] : values) {
      EXPECT_NE(shown.out.find(Json(f) + ": " + Json(v)), std::string::npos)
          << f << " should be " << v << "\n" << shown.out;
    }
  };
  // Checked before any export, so that a value lost by `add` is not mistaken for one lost in a
  // file format.
  check(book_, "add");
  for (const char* file : {"out.vcf", "out.csv"}) {
    SCOPED_TRACE(file);
    const std::string exported = dir_.File(file);
    const Result e = Q({"export", exported});
    ASSERT_EQ(e.status, 0) << e.all();
    EXPECT_NE(e.out.find("exported 1 contact(s)"), std::string::npos) << e.out;
    // Each format is read into a new book. In the book it came from, the contact could be
    // recognised as already there and nothing would be imported.
    const std::string other = dir_.File(std::string("from-") + file + ".wab");
    ASSERT_EQ(Q({"create", other}).status, 0);
    const Result i = Q({"import", exported}, other);
    ASSERT_EQ(i.status, 0) << i.all();
    EXPECT_NE(i.out.find("imported 1 of 1"), std::string::npos) << i.out;
    check(other, file);
  }
  const Result v3 = Q({"export", dir_.File("v3.vcf"), "--vcard3"});
  ASSERT_EQ(v3.status, 0) << v3.all();
  EXPECT_NE(ReadFile(dir_.File("v3.vcf")).find("VERSION:3.0"), std::string::npos);
}

TEST_F(Qarnbook, ImportReportsWhatItSkippedWithTheLine) {
  const Result v = Q({"mkdir", "Imported"});
  ASSERT_EQ(v.status, 0);
  // A bad line or value costs only itself, so all 3 and all 5 contacts are imported although lines
  // are reported. The vCards go into Imported and the CSV into the root, hence 3 in the folder and
  // 3 + 5 = 8 in the book.
  RunSteps({
      {"vcard", {"import", QARNBOOK_FIXTURES "/friends.vcf", "--into", "Imported"}, 0,
       {"imported 3 of 3", "skipped", "line 22", "malformed", "line 23, BDAY"}},
      {"csv", {"import", QARNBOOK_FIXTURES "/friends.csv"}, 0,
       {"imported 5 of 5", "line 4, ANNIV1", "not a date", "line 6", "beyond the header",
        "line 7", "not closed"}},
      {"names and notes", {"list", "--format", "json"}, 0,
       {"\"SURNAME\": \"François\"", "\"NAME\": \"Lefèvre\"", "\"ANNIV1\": \"19750812\"",
        "\"NOTES\": \"Première ligne\\nDeuxième ligne, avec une virgule et un très long texte\"",
        "\"FAX(O)\": \"+33 1 44 44 44 44\"", "\"MOBIL(O)\": \"+33 6 33 33 33 33\"",
        "\"PHONE(H)\": \"+33 1 22 22 22 22\"", "\"E-MAIL(O)\": \"juergen@work.example\"",
        "longueur d'une ligne\"", "\"COMPANY\": \"Müller, Söhne & Co\"",
        "\"NOTES\": \"Erste Zeile\\nZweite Zeile mit \\\"Zitat\\\", und Komma\"",
        "\"ANNIV1\": \"19800321\""}},
      {"into the folder", {"count", "Imported", "--format", "json"}, 0, {"\"count\": 3"}},
      {"all of them", {"count", "--format", "json"}, 0, {"\"count\": 8"}},
  });
  // A name the book cannot hold fails that contact only, naming the field and the line.
  WriteFile(dir_.File("polish.csv"), "SURNAME,NAME\r\nJan,Kowalski\r\nŁukasz,Nowak\r\n");
  RunSteps({
      {"refused", {"import", dir_.File("polish.csv")}, 1, {"imported 1 of 2", "line 3, SURNAME", "--substitute"}},
      // Jan Kowalski is there from the first run: only the other one is imported.
      {"substituted", {"import", dir_.File("polish.csv"), "--substitute"}, 0,
       {"imported 1 of 2", "already there 1", "replaced"}},
  });
}

// Every real export of other programs imports, or is reported line by line; nothing crashes,
// and what the book holds comes back alike through export and import again.
TEST_F(Qarnbook, SharedFixturesImportAndRoundTrip) {
  const std::filesystem::path shared = QARNBOOK_SHARED_CONTACTS;
  if (!std::filesystem::exists(shared)) GTEST_SKIP() << "no shared fixtures at " << shared;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    const std::string ext = entry.path().extension();
    if (ext != ".vcf" && ext != ".csv") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    // Numbered instead of named after the source, since a .vcf and a .csv may share a stem and
    // each needs two new books.
    const std::string first = dir_.File("first-" + std::to_string(files) + ".wab");
    const std::string second = dir_.File("second-" + std::to_string(files) + ".wab");
    ASSERT_EQ(Q({"create", first}).status, 0);
    ASSERT_EQ(Q({"create", second}).status, 0);
    const Result i = Q({"import", entry.path().string(), "--substitute"}, first);
    // Status 1 is allowed because a file may hold contacts that are refused; the summary line must
    // be printed either way.
    EXPECT_TRUE(i.status == 0 || i.status == 1) << i.all();
    EXPECT_NE(i.out.find("imported "), std::string::npos) << i.all();
    const std::string out = dir_.File("out-" + std::to_string(files) + ext);
    ASSERT_EQ(Q({"export", out}, first).status, 0);
    const Result again = Q({"import", out}, second);
    // Stricter than the first import: what the program exported itself must be accepted in full,
    // without --substitute, as its text already fitted a book.
    EXPECT_EQ(again.status, 0) << again.all();
    const Result a = Q({"list", "--format", "json"}, first);
    const Result b = Q({"list", "--format", "json"}, second);
    auto strip = [](const std::string& s) {  // identifiers and times differ between the books
      static const std::regex varying("\"id\": \"[0-9a-f]*\", |, \"LASTMODIF\": \"[^\"]*\"");
      return std::regex_replace(s, varying, "");
    };
    // Compares the whole listings, so the order and number of the records have to agree as well as
    // their values.
    EXPECT_EQ(strip(a.out), strip(b.out));
  }
  // Keeps the test from passing on a folder where few or no files matched the two extensions.
  EXPECT_GT(files, 40);
}

TEST_F(Qarnbook, WatchShowsAnotherProcessChange) {
  Child watch = Spawn(Global({"watch"}));
  std::string seen;
  auto read_until = [&](const std::string& wanted) { return ReadUntil(watch.out, &seen, wanted); };
  // The change must wait for this line: a record added before the watch has begun could go
  // unreported, and the reads below would wait for a notice that never comes.
  ASSERT_TRUE(read_until("watching")) << seen;
  ASSERT_EQ(Q({"add", "NAME=Roux"}).status, 0);
  EXPECT_TRUE(read_until("4  PB_NOTIFY_CREATED")) << seen;
  ASSERT_EQ(Q({"update", "#1", "NAME=Faure"}).status, 0);
  EXPECT_TRUE(read_until("3  PB_NOTIFY_MODIFIED")) << seen;
  // Ctrl-C is the normal way to end a watch, so the program has to handle SIGINT and exit with 0
  // instead of being killed by it.
  kill(watch.pid, SIGINT);
  EXPECT_EQ(Wait(watch.pid), 0);
  close(watch.out);
  close(watch.err);
}

TEST_F(Qarnbook, DemoMakesANestedBookAndShowsEachOperation) {
  const std::string demo = dir_.File("demo.wab");
  // The escapes are UTF-8 box-drawing characters: two bars and a corner before Alps place it on
  // the third level of the tree. The second row must refuse to overwrite the book, and the third
  // replaces it.
  RunSteps({
      {"demo", {"demo", demo}, 0,
       {"contacts in 8 folders", "\xE2\x94\x82   \xE2\x94\x82   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 Alps", "== a record ==", "== a count ==", "== a tag ==",
        "== a move ==", "== a copy =="}},
      {"demo again", {"demo", demo}, 1, {"--replace"}},
      {"demo replaced", {"demo", demo, "--replace"}, 0, {"== a copy =="}},
      {"demo book", {"list", "Friends/Climbing"}, 0, {"Mathilde Roux"}},
  }, demo);
  // The demo has been built twice by now, so 34 also shows that --replace starts from an empty
  // book and does not add to the old one.
  const Result count = Q({"count", "--format", "json"}, demo);
  EXPECT_NE(count.out.find("\"count\": 34"), std::string::npos) << count.out;
}

}  // namespace
}  // namespace qarnbook_test
