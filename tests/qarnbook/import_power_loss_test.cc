// A power loss during and right after an import, which syncs its contacts to the disk only
// once, at its end: qarnbook runs with the journal file layer preloaded, and the test undoes
// every write it had not synced (or a random part of them), as a system that stopped would.
// What survives is a prefix of the file's contacts, each whole, in a book that checks clean;
// after an acknowledged import, all of them; and the same import run again completes it.
#include <signal.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/harness.h"
#include "tests/qarnbook/transfer_support.h"
#include "tests/support/harness/undo_log.h"

namespace qarnbook_test {
namespace {

constexpr int kCards = 3000;  // long enough for a kill to land past a checkpoint and before the end

class PowerLostImport : public Qarnbook {
 protected:
  void SetUp() override {
    Qarnbook::SetUp();
    WriteFile(file_, NumberedCards(kCards));
    journal_.env = {"LD_PRELOAD=" QARNBOOK_JOURNAL_PRELOAD};
  }

  long Stored() { return CountOf(Q({"count", "--format", "json"})); }

  // The book after the power loss: it checks clean and holds the file's first contacts, each
  // whole; the same import again (with syncs as usual) adds exactly the others. Returns how
  // many survived.
  long ExpectPrefixAndRerunCompletes() {
    const Result check = Q({"check"});
    EXPECT_EQ(check.status, 0) << check.all();
    const long survived = Stored();
    EXPECT_GE(survived, 0);
    EXPECT_EQ(Contacts(Q({"list", "--format", "json"})),
              NumberedContacts(static_cast<int>(survived)))
        << "what survived is not the file's first " << survived << " contacts, each whole";
    const Result rerun = Q({"import", file_});
    EXPECT_EQ(rerun.status, 0) << rerun.all();
    EXPECT_NE(rerun.out.find("imported " + std::to_string(kCards - survived) + " of " +
                             std::to_string(kCards) + " "),
              std::string::npos)
        << rerun.out;
    EXPECT_EQ(Contacts(Q({"list", "--format", "json"})), NumberedContacts(kCards));
    return survived;
  }

  std::string file_ = dir_.File("contacts.vcf");
  SpawnOptions journal_;
};

struct Loss {
  const char* name;
  bool subset;  // a random part of the unsynced writes undone, else all of them
};
const Loss kLosses[] = {{"every unsynced write lost", false},
                        {"a random part of them lost", true}};

// The summary comes only once every contact it counts is on the disk.
TEST_F(PowerLostImport, AcknowledgedImportKeepsEveryContact) {
  std::mt19937_64 rng(std::random_device{}());
  for (const Loss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const Result import = RunQarnbook(Global({"import", file_}), journal_);
    ASSERT_EQ(import.status, 0) << import.all();
    ASSERT_NE(import.out.find("imported " + std::to_string(kCards) + " of "), std::string::npos)
        << import.out;
    qarn::harness::UndoUnsynced(book_, loss.subset ? &rng : nullptr);
    EXPECT_EQ(ExpectPrefixAndRerunCompletes(), kCards) << "an acknowledged contact was lost";
  }
}

// Killed in the middle, then the power lost: the contacts not yet synced may go, but only from
// the end, never one torn or one in the middle.
TEST_F(PowerLostImport, KilledImportLeavesAPrefix) {
  std::mt19937_64 rng(std::random_device{}());
  for (const Loss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
    const Child child = Spawn(Global({"import", file_}), journal_);
    long stored = 0;
    while ((stored = Stored()) < 600) ASSERT_GE(stored, 0);
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    const Result killed = Finish(child);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.all();
    // The power goes before anyone opens the book again (the next open would make the
    // survivors durable as it takes the book over).
    const size_t undone = qarn::harness::UndoUnsynced(book_, loss.subset ? &rng : nullptr);
    // Without this the test would not tell deferred syncs from a sync at every contact.
    EXPECT_GT(undone, 0u) << "the killed import had synced everything it wrote";
    const long survived = ExpectPrefixAndRerunCompletes();
    EXPECT_LT(survived, kCards) << "the import ended before the kill";
    std::printf("[ figures ] KilledImportLeavesAPrefix (%s): %ld seen stored at the kill, %ld "
                "survived, %zu writes undone\n", loss.name, stored, survived, undone);
  }
}

// A disk that fails the import's one sync: no summary, exit 1, and a message that says the
// contacts may not be on the disk; the same import run later completes it, none twice.
TEST_F(PowerLostImport, ImportWhoseSyncFailsIsNotAcknowledged) {
  ASSERT_EQ(Q({"create", book_, "--replace"}).status, 0);
  SpawnOptions failing = journal_;
  // From the second sync on: SQLite syncs a new -wal's header with the first commit.
  failing.env.push_back("QARN_JOURNAL_FAIL_SYNCS=2");
  const Result import = RunQarnbook(Global({"import", file_}), failing);
  EXPECT_EQ(import.status, 1) << import.all();
  EXPECT_EQ(import.out.find("imported "), std::string::npos) << import.all();
  EXPECT_NE(import.err.find("may not be on the disk"), std::string::npos) << import.all();
  EXPECT_NE(import.err.find("run the same import again"), std::string::npos) << import.all();
  qarn::harness::UndoUnsynced(book_, nullptr);
  ExpectPrefixAndRerunCompletes();
}

}  // namespace
}  // namespace qarnbook_test
