// ReadRecord and EnumRecords through the recording proxy: the calls in order, batches of 25,
// and a failure of every call they make: a failure status, the caller's outputs untouched (for
// ReadRecord), nothing left referenced or allocated (checked by the fixture after each test and
// here after each case).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/folders/book_fixture.h"

namespace qarn::test {
namespace {

using Strings = std::vector<std::string>;

// The log writes the arguments after a space. A call without one is returned whole, since find
// gives npos and substr then takes everything.
std::string MethodOf(const std::string& call) { return call.substr(0, call.find(' ')); }

Strings Methods(const Strings& calls) {
  Strings out;
  for (const std::string& c : calls) out.push_back(MethodOf(c));
  return out;
}

// Each call of a sequence as (interface, method, occurrence), to fail exactly that one.
struct CallSite {
  std::string iface;
  std::string method;
  // Counted from 1, separately for each interface and method pair.
  ULONG occurrence;
};
// Counting uses the full "interface.method" text, so IAddrBook.OpenEntry and
// IABContainer.OpenEntry are numbered apart. Two IMAPITable.SeekRow calls in one sequence become
// occurrences 1 and 2.
std::vector<CallSite> Sites(const Strings& calls) {
  std::vector<CallSite> sites;
  std::map<std::string, ULONG> seen;
  for (const std::string& c : calls) {
    const std::string m = MethodOf(c);
    const size_t dot = m.find('.');
    sites.push_back({m.substr(0, dot), m.substr(dot + 1), ++seen[m]});
  }
  return sites;
}

// The value is the address of the caller's int. Returning 1 lets the walk go on to the next
// contact.
int CALLBACK CountRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR value) {
  ++*reinterpret_cast<int*>(value);
  return 1;
}

class RecordCalls : public ProxiedDriverBook {
 protected:
  LONG Read(_PB_ENTRY_ID folder, _PB_ENTRY_ID* entry, ULONG index, tagRecordDataFile* record,
            SELECTION* selection, char** notes) {
    ACCESS access = ACC_READWRITE;
    return d().ReadRecord(&folder, entry, index, record, selection, &access, notes);
  }
  // The count comes back even when the call fails, so a test can check both the status and how
  // many contacts were delivered before the failure.
  int Enumerate(ULONG count, _PB_ENTRY_ID folder, LONG* result) {
    int delivered = 0;
    *result = d().EnumRecords(count, &folder, &CountRecord, reinterpret_cast<LONG_PTR>(&delivered));
    return delivered;
  }
  // The named properties resolved, so that later calls make no name lookups.
  void Resolve() {
    // This reads position 0 of the root, so a test must have added a contact there before calling
    // Resolve. The closing Calls() empties the log, so that the sequence a test compares starts
    // with its own first call.
    auto record = std::make_unique<tagRecordDataFile>();
    _PB_ENTRY_ID entry{};
    ASSERT_EQ(Read(RootFolder(), &entry, 0, record.get(), nullptr, nullptr), PB_OK);
    Calls();
  }
};

TEST_F(RecordCalls, ReadByPositionThenByIdentifier) {
  AddList("L");
  AddNamedContact("Jean", "Martin");
  Resolve();
  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID entry{};
  // The empty identifier sends this read through the contents table, and the contact's identifier
  // is stored in entry. The second read below passes that same entry, now filled, and so needs
  // just the last four calls.
  ASSERT_EQ(Read(RootFolder(), &entry, 0, record.get(), nullptr, nullptr), PB_OK);
  EXPECT_EQ(Methods(Calls()),
            (Strings{// the position among the contacts
                     "IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.GetContentsTable",
                     "IMAPITable.SetColumns", "IMAPITable.SeekRow", "IMAPITable.Restrict",
                     "IMAPITable.GetRowCount", "IMAPITable.SeekRow", "IMAPITable.QueryRows",
                     "IABContainer.OpenEntry", "IABContainer.GetProps",
                     // the contact read through its folder
                     "IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.OpenEntry",
                     "IABContainer.GetProps"}));
  ASSERT_EQ(Read(RootFolder(), &entry, 0, record.get(), nullptr, nullptr), PB_OK);
  EXPECT_EQ(Methods(Calls()), (Strings{"IAddrBook.GetPAB", "IAddrBook.OpenEntry",
                                       "IABContainer.OpenEntry", "IABContainer.GetProps"}));
}

TEST_F(RecordCalls, EveryFailingCallOfAReadLeavesTheCallersOutputs) {
  const _PB_ENTRY_ID list = AddList("L");
  AddMember(list, AddNamedContact("Jean", "Martin"));
  Resolve();
  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID entry{};
  ASSERT_EQ(Read(list, &entry, 0, record.get(), nullptr, nullptr), PB_OK);
  const Strings sequence = Calls();

  // The calls of a successful run become the list of failures to try, so a call added to the read
  // later is covered without touching the loop. The exact count makes such a change visible.
  std::vector<CallSite> sites = Sites(sequence);
  ASSERT_EQ(sites.size(), 13u) << "a read by position through a list";
  // Allocations are not among the logged calls, so this one is added by hand.
  sites.push_back({"IWABObject", "AllocateBuffer", 1});  // the property list
  for (const CallSite& site : sites) {
    SCOPED_TRACE(site.iface + "." + site.method + " #" + std::to_string(site.occurrence));
    // Clearing first leaves one failure armed per round; without it the failures of earlier rounds
    // would stop the read before it reached this site.
    proxy().ClearFailures();
    proxy().FailCall(site.iface.c_str(), site.method.c_str(), MAPI_E_CALL_FAILED,
                     site.occurrence);
    std::memset(record.get(), 'x', sizeof(tagRecordDataFile));
    const auto before = std::make_unique<tagRecordDataFile>(*record);
    // The identifier must be empty again for each round, because a filled one would take the
    // shorter path and miss the table calls.
    _PB_ENTRY_ID empty{};
    SELECTION selection = static_cast<SELECTION>(5);
    char sentinel = 0;
    char* notes = &sentinel;
    EXPECT_EQ(Read(list, &empty, 0, record.get(), &selection, &notes), PB_ERROR);
    EXPECT_EQ(std::memcmp(record.get(), before.get(), sizeof(tagRecordDataFile)), 0);
    EXPECT_EQ(empty.cb, 0u);
    EXPECT_EQ(selection, static_cast<SELECTION>(5));
    EXPECT_EQ(notes, &sentinel);
    ExpectOnlyTheBookHeld();
    Calls();
  }
}

TEST_F(RecordCalls, NamedPropertiesThatCannotBeResolvedFailTheRead) {
  const _PB_ENTRY_ID id = AddNamedContact("Jean", "Martin");
  // Resolve() is not called in this test, since a lookup that had already succeeded would not be
  // made again. FailFrom makes the retry fail too, whereas the FailCall further down fails a
  // single lookup.
  proxy().FailFrom("IABContainer", "GetIDsFromNames", MAPI_E_NO_ACCESS);
  auto record = std::make_unique<tagRecordDataFile>();
  std::memset(record.get(), 'x', sizeof(tagRecordDataFile));
  _PB_ENTRY_ID entry = id;
  int delivered = 0;
  LONG rc = PB_OK;
  EXPECT_EQ(Read(RootFolder(), &entry, 0, record.get(), nullptr, nullptr), PB_ERROR);
  EXPECT_EQ(record->TITLE[0], 'x');
  delivered = Enumerate(10, RootFolder(), &rc);
  EXPECT_EQ(rc, PB_ERROR);
  EXPECT_EQ(delivered, 0);

  // The first lookup without creation failing is retried with it.
  proxy().ClearFailures();
  proxy().FailCall("IABContainer", "GetIDsFromNames", MAPI_E_CALL_FAILED);
  EXPECT_EQ(Read(RootFolder(), &entry, 0, record.get(), nullptr, nullptr), PB_OK);
}

TEST_F(RecordCalls, IdentifiersThatClaimTooMuchNeverReachTheBook) {
  AddNamedContact("Jean", "Martin");
  // Empties the log of what adding the contact left there, so that the final check sees only the
  // refused calls.
  Calls();
  auto record = std::make_unique<tagRecordDataFile>();
  _PB_ENTRY_ID big{};
  big.cb = 257;
  _PB_ENTRY_ID root = RootFolder();
  EXPECT_EQ(d().ReadRecord(&root, &big, 0, record.get(), nullptr, nullptr, nullptr), PB_ERROR);
  EXPECT_EQ(d().ReadRecord(&big, nullptr, 0, record.get(), nullptr, nullptr, nullptr), PB_ERROR);
  LONG rc = PB_OK;
  EXPECT_EQ(Enumerate(5, big, &rc), 0);
  EXPECT_EQ(rc, PB_ERROR);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RecordCalls, SixtyContactsInBatchesOfTwentyFive) {
  AddList("not a record");
  for (int i = 0; i < 60; ++i) AddNamedContact("G" + std::to_string(i), "S");
  Resolve();
  struct Case {
    ULONG count;
    int delivered;
    size_t batches;
  };
  // The count is rounded up to whole batches of 25 and is not an exact limit. A count of 30 makes
  // two batches and delivers 50; 61 makes three, which hold 25, 25 and 10; 100 makes four, the
  // last finding no rows.
  for (const Case& c : {Case{60, 60, 3}, Case{30, 50, 2}, Case{61, 60, 3}, Case{100, 60, 4}}) {
    SCOPED_TRACE(c.count);
    LONG rc = PB_ERROR;
    EXPECT_EQ(Enumerate(c.count, RootFolder(), &rc), c.delivered);
    EXPECT_EQ(rc, PB_OK);
    const Strings calls = Calls();
    EXPECT_EQ(Count(calls, "IMAPITable.QueryRows"), c.batches);
    // Each batch positions the table again before reading its rows, while the restriction to
    // contacts is set once for the whole walk.
    EXPECT_EQ(Count(calls, "IMAPITable.SeekRow"), c.batches);
    EXPECT_EQ(Count(calls, "IABContainer.OpenEntry"), static_cast<size_t>(c.delivered));
    EXPECT_EQ(Count(calls, "IABContainer.GetProps"), static_cast<size_t>(c.delivered));
    EXPECT_EQ(Count(calls, "IMAPITable.Restrict"), 1u);
  }

  // Count 0: the table restricted, no row read.
  LONG rc = PB_ERROR;
  EXPECT_EQ(Enumerate(0, RootFolder(), &rc), 0);
  EXPECT_EQ(rc, PB_OK);
  EXPECT_EQ(Methods(Calls()),
            (Strings{"IAddrBook.GetPAB", "IAddrBook.OpenEntry", "IABContainer.GetContentsTable",
                     "IMAPITable.SetColumns", "IMAPITable.Restrict"}));
}

TEST_F(RecordCalls, ContactGoneWhenTheEnumerationOpensItIsPassedOver) {
  // Mended: a contact deleted by another program after the table was read made the whole
  // enumeration answer PB_ERROR.
  for (int i = 0; i < 3; ++i) AddNamedContact("G" + std::to_string(i), "S");
  Resolve();
  for (const HRESULT gone : {MAPI_E_NOT_FOUND, MAPI_E_UNKNOWN_ENTRYID, MAPI_E_OBJECT_DELETED}) {
    for (ULONG k = 1; k <= 3; ++k) {
      SCOPED_TRACE("contact " + std::to_string(k) + ", status " + std::to_string(gone));
      proxy().ClearFailures();
      // The folder itself is opened through IAddrBook, so occurrence k on IABContainer is the k-th
      // contact. The walk must pass over it, deliver the other two and still answer PB_OK.
      proxy().FailCall("IABContainer", "OpenEntry", gone, k);
      LONG rc = PB_ERROR;
      EXPECT_EQ(Enumerate(3, RootFolder(), &rc), 2);
      EXPECT_EQ(rc, PB_OK);
      ExpectOnlyTheBookHeld();
    }
  }
  // Any other failure of the open still ends the walk with PB_ERROR.
  proxy().ClearFailures();
  proxy().FailCall("IABContainer", "OpenEntry", MAPI_E_CALL_FAILED, 2);
  LONG rc = PB_OK;
  EXPECT_EQ(Enumerate(3, RootFolder(), &rc), 1);
  EXPECT_EQ(rc, PB_ERROR);
}

TEST_F(RecordCalls, EveryFailingCallOfAnEnumeration) {
  // With 27 contacts the walk needs a second batch of two, so failures of the second seek and the
  // second row query are tried as well.
  for (int i = 0; i < 27; ++i) AddNamedContact("G" + std::to_string(i), "S");
  Resolve();
  LONG rc = PB_ERROR;
  ASSERT_EQ(Enumerate(27, RootFolder(), &rc), 27);
  const Strings sequence = Calls();
  std::vector<CallSite> sites = Sites(sequence);
  ASSERT_GT(sites.size(), 27u * 2) << "every contact opened and read";
  sites.push_back({"IWABObject", "AllocateBuffer", 1});
  for (const CallSite& site : sites) {
    SCOPED_TRACE(site.iface + "." + site.method + " #" + std::to_string(site.occurrence));
    proxy().ClearFailures();
    proxy().FailCall(site.iface.c_str(), site.method.c_str(), MAPI_E_CALL_FAILED,
                     site.occurrence);
    const int delivered = Enumerate(27, RootFolder(), &rc);
    EXPECT_EQ(rc, PB_ERROR);
    EXPECT_LT(delivered, 27);
    // If the k-th open or property read fails, k - 1 contacts have been delivered.
    // IAddrBook.OpenEntry also matches here: it opens the folder, its occurrence is 1, and 0
    // deliveries is right for it too.
    if (site.method == "OpenEntry" || site.method == "GetProps") {
      EXPECT_EQ(delivered, static_cast<int>(site.occurrence) - 1)
          << "contacts before the failing one stay delivered";
    }
    ExpectOnlyTheBookHeld();
    Calls();
  }
}

}  // namespace
}  // namespace qarn::test
