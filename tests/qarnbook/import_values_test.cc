// What an import stores and what it finds there already: a contact whose every stored value
// equals one in the target folder is not stored again (as often as the folder holds it), under
// every mapping; a value or card larger than the book takes is refused with a message and the
// import goes on, without the file being held in memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"

namespace qarnbook_test {
namespace {

std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

// Contacts of every shape the driver stores in its own way: names from the display name,
// values cut to their field, long notes, dates, categories, code-page characters; two cards
// that differ only at the end of long notes; and one contact held twice.
std::string ShapesFile() {
  const std::string long_notes(600, 'n');
  return Card("N:Martin;Jean;;;\r\nEMAIL:jean@example.org\r\nEMAIL;TYPE=HOME:j@home.example\r\n"
              "X-MANAGER:Boss\r\nPHOTO;VALUE=uri:http://photo.example/j.jpg\r\n") +
         Card("ORG:Acme Corp\r\nTEL:+33 1 23\r\n") +
         Card("N:;;;Dr.;\r\n") +
         Card("N:Dubois;Jean Paul;Marie;;\r\nNICKNAME:JP\r\n") +
         Card("FN:Solo\r\n") +
         Card("ORG:" + std::string(400, 'c') + "\r\nTITLE:" + std::string(300, 't') + "\r\n") +
         Card("N:Long;Notes;;;\r\nNOTE:" + long_notes + "a\r\n") +
         Card("N:Long;Notes;;;\r\nNOTE:" + long_notes + "b\r\n") +
         Card("N:Dates;Both;;;\r\nBDAY:1984-03-21\r\nANNIVERSARY:20100612\r\n") +
         Card("N:Old;Date;;;\r\nBDAY:1700-01-02\r\n") +
         Card("N:Cat;Egories;;;\r\nCATEGORIES:Friends,Climbing\r\n") +
         Card("N:Lefèvre;François;;;\r\nADR;TYPE=HOME:;;1 rue de l'Église;Lyon;;69001;France\r\n"
              "NOTE:Première ligne\\nDeuxième € ligne\r\n") +
         Card("N:Twice;Held;;;\r\nEMAIL:twice@example.org\r\n") +
         Card("N:Twice;Held;;;\r\nEMAIL:twice@example.org\r\n");
}
constexpr int kShapes = 14;

// Was: every contact of the file was stored again.
TEST_F(Qarnbook, ImportRunAgainStoresOnlyWhatIsNotThereUnderEveryMapping) {
  const std::string file = dir_.File("shapes.vcf");
  WriteFile(file, ShapesFile());
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // commands before the imports
  };
  const Case cases[] = {
      {"default mapping", {}},
      {"names from the display name", {{"mapping", "SURNAME=-", "NAME=-"}}},
      {"two fields on one property", {{"mapping", "E-MAIL(H)=15", "MANAGER=4"}}},
      {"mail client version 4", {{"setup", "--mail-client-version", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Q({"setup", "--mail-client-version", "6"}).status, 0);
    ASSERT_EQ(Q({"mapping", "--reset"}).status, 0);
    for (const auto& command : c.setup) ASSERT_EQ(Q(command).status, 0) << c.name;
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const std::string all = std::to_string(kShapes);
    RunSteps({
        {"first", {"import", file}, 0, {"imported " + all + " of " + all}, {"already there"}},
        {"again", {"import", file}, 0, {"imported 0 of " + all, "already there " + all}},
    });
    EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), kShapes);
  }
  ASSERT_EQ(Q({"mapping", "--reset"}).status, 0);
  // A folder holds the contact once, the file twice: the second copy is stored.
  ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
  WriteFile(dir_.File("once.vcf"), Card("N:Twice;Held;;;\r\nEMAIL:twice@example.org\r\n"));
  ASSERT_EQ(Q({"import", dir_.File("once.vcf")}).status, 0);
  RunSteps({{"twice into once", {"import", file}, 0,
             {"imported " + std::to_string(kShapes - 1) + " of " + std::to_string(kShapes),
              "already there 1"}}});
  // Only the target folder counts: the same file into a folder stores every contact there.
  ASSERT_EQ(Q({"mkdir", "Friends"}).status, 0);
  RunSteps({{"into a folder", {"import", file, "--into", "Friends"}, 0,
             {"imported " + std::to_string(kShapes) + " of"}}});
}

// A file that is no regular file (here standard input, a pipe, as in 'cat FILE | qarnbook
// import /dev/stdin') is kept aside and read as a file is.
TEST_F(Qarnbook, ImportReadsAPipeAsItReadsAFile) {
  struct Case {
    const char* name;
    std::string sent;
    int status;
    std::string said;
    long stored;
  };
  const std::string all = std::to_string(kShapes);
  const Case cases[] = {
      {"a pipe of cards", ShapesFile(), 0, "imported " + all + " of " + all, kShapes},
      {"an empty pipe", "", 1, "neither a vCard nor a CSV file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_LT(c.sent.size(), size_t{65536}) << "more than a pipe holds before it is read";
    ASSERT_EQ(write(pipe_ends[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    SpawnOptions options;
    options.stdin_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);  // the child's copy
    const Child child = Spawn(Global({"import", "/dev/stdin"}), options);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    const Result r = Finish(child);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.all().find(c.said), std::string::npos) << r.all();
    EXPECT_EQ(CountOf(Q({"count", "--format", "json"})), c.stored);
  }
}

// Values of 16 MiB are the most the book keeps; one byte more is refused before anything is
// written, naming the field and the limit, and the import goes on with the next card.
// Was: "imported 1 of 1", and an empty note stored.
TEST_F(Qarnbook, NotesOverTheValueLimitAreRefusedNotReportedAsStored) {
  const size_t limit = size_t{16} << 20;
  const std::string file = dir_.File("notes.vcf");
  WriteFile(file, Card("N:Over;Limit;;;\r\nNOTE:" + std::string(limit + 1, 'o') + "\r\n") +
                      Card("N:After;Them;;;\r\n"));
  RunSteps({{"import", {"import", file}, 1,
             {"imported 1 of 2", "line 1, NOTES", "16,777,217 bytes",
              "at most 16,777,216 bytes (16 MiB)", "shorten it"}}});
  const Result list = Q({"list"});
  EXPECT_EQ(list.out.find("Over"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Them After"), std::string::npos) << list.out;
}

// A card of more than an entry holds (here one line of 320 MiB, a sparse file) is refused
// while it is read, without being held: under a limit of 256 MiB of address space, less than
// the file, the import reads it and goes on with the next card. The sanitizer build, which
// cannot run under such a limit, reads a smaller file.
constexpr off_t kHoleMiB = kSanitized ? 80 : 320;

// Was: the whole file was read into memory, and copied several times over.
TEST_F(Qarnbook, ACardLargerThanAnEntryIsRefusedNotHeldInMemory) {
  const std::string file = dir_.File("huge.vcf");
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string head = "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:";
    const std::string tail = "\r\nEND:VCARD\r\n" + Card("N:After;Card;;;\r\n");
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t{kHoleMiB} << 20) + head.size()),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  SpawnOptions options;
  if (!kSanitized) {  // the sanitizer reserves far more address space than that
    options.limits = {{RLIMIT_AS, rlim_t{256} << 20}};
  }
  const Result r = RunQarnbook(Global({"import", file}), options);
  // The card left out makes the import a failure, the card after it stored all the same.
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("imported 1 of 1"), std::string::npos) << r.all();
  EXPECT_NE(r.out.find("line 1, card: not imported: the card holds more than 64 MiB"),
            std::string::npos)
      << r.all();
}

}  // namespace
}  // namespace qarnbook_test
