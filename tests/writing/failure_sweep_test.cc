// Call sequences and failures, through the recording proxy: each address-book call an
// operation makes is failed in turn, and what the host sees (the result, the book afterwards,
// no reference or buffer left behind) is checked for each.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

using qarnoe::kFieldAnniv1;
using qarnoe::kFieldCompany;
using qarnoe::kFieldName;
using qarnoe::kFieldSurname;

// A general failure, unlike MAPI_E_NOT_FOUND and MAPI_E_UNKNOWN_ENTRYID, which the deletion of a
// folder takes to mean that a nested list has already gone.
constexpr HRESULT kInjected = MAPI_E_CALL_FAILED;

// An empty sequence gives an empty string. Comparing the result with "" therefore checks that no
// call was made and, if one was, prints the calls.
std::string Join(const std::vector<std::string>& seq) {
  std::string s;
  for (const std::string& line : seq) s += "  " + line + "\n";
  return s;
}

// One call of a recorded run: which one to fail in the next run.
struct Step {
  std::string iface;
  std::string method;
  ULONG occurrence;  // of iface::method within the run, from 1
  // Calls that are not swept are counted too, so this can be compared with a position that a test
  // finds in the same log.
  size_t index;      // position in the run's log
  std::string args;
  bool refused_value = false;  // SetProps answers S_OK with a problem for its first value
  std::string Name() const {
    return iface + "::" + method + "#" + std::to_string(occurrence) +
           (refused_value ? " (a value refused) " : " ") + args;
  }
};

// The run without failures decides which calls are swept, and later runs find them again by their
// number. The setup must therefore give the operation the same starting state each time; otherwise
// occurrence 2 of a method could be a different call from the one recorded.
class Sweep : public ProxyBook {
 protected:
  // Runs `op` once to record its calls, then once per call with that call failing, and once
  // per SetProps with a value of it refused; `setup` gives each run its own starting state.
  // `check` sees the failed step and the result.
  void Run(const std::function<void()>& setup, const std::function<LONG()>& op,
           const std::function<void(const Step&, LONG)>& check) {
    setup();
    // Drops the setup's own calls, so that occurrences are counted from the first call of the
    // operation.
    proxy().ClearLog();
    // A first run that failed would have stopped early, and the calls after that point would never
    // be swept.
    ASSERT_EQ(op(), PB_OK) << "the run without failures";
    const std::vector<ProxyCall> log = proxy().TakeLog();
    std::vector<Step> steps;
    std::map<std::string, ULONG> seen;
    for (size_t i = 0; i < log.size(); ++i) {
      const ProxyCall& c = log[i];
      // AddRef and Release have no failure to report, and a sink call is a notification coming in
      // from the library, possibly on its own thread. These, QueryInterface and FreeBuffer are
      // left out of the steps but keep their places in the log.
      if (c.method == "AddRef" || c.method == "Release" || c.method == "QueryInterface" ||
          c.method == "FreeBuffer" || c.iface == "IMAPIAdviseSink") {
        continue;
      }
      // A new key in the map starts at 0, so the increment numbers the first call 1. Two
      // IAddrBook::OpenEntry calls become #1 and #2, while an OpenEntry on another interface would
      // have a count of its own.
      steps.push_back({c.iface, c.method, ++seen[c.iface + "::" + c.method], i, c.args});
    }
    ASSERT_FALSE(steps.empty());
    // The size is taken before the loop because the loop appends to the vector it walks. The
    // copies are SetProps steps as well, and with a live size they would be copied again without
    // end.
    for (size_t k = 0, n = steps.size(); k < n; ++k) {
      if (steps[k].method != "SetProps") continue;
      steps.push_back(steps[k]);
      steps.back().refused_value = true;
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(step.Name());
      setup();
      // Counted after the setup, so that what the fixture holds open is not mistaken for a leak.
      // The operation has to come back to the same two numbers whichever of its calls failed.
      const long objects = proxy().LiveObjects();
      const long buffers = proxy().OutstandingBuffers();
      proxy().ClearLog();
      // Armed only now, because the setup's own calls would otherwise run into the failure.
      if (step.refused_value) {
        // Here the HRESULT is S_OK and the refusal stands only in the returned problems, so an
        // operation that looks at the HRESULT alone would take the write for complete.
        proxy().FailCall(step.iface.c_str(), "SetProps.problem", MAPI_E_STRING_TOO_LONG,
                         step.occurrence);
      } else {
        proxy().FailCall(step.iface.c_str(), step.method.c_str(), kInjected, step.occurrence);
      }
      const LONG result = op();
      // Cleared before the check reads the book, so that a failure still armed is not taken for
      // damage done by the operation.
      proxy().ClearFailures();
      EXPECT_EQ(proxy().LiveObjects(), objects) << "a reference left open";
      EXPECT_EQ(proxy().OutstandingBuffers(), buffers) << "a buffer left allocated";
      check(step, result);
      // An ASSERT inside a lambda returns from that lambda alone. This test is what ends the sweep
      // instead of repeating the same failure for each remaining step.
      if (HasFatalFailure()) return;
    }
  }
};

// ---- Call sequences ----

TEST_F(ProxyBook, UpdateRecordCallsInOrderAndReadsStoredDatesBeforeDeletingThem) {
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19800101");
  _PB_ENTRY_ID id = NewContact(r);
  r.Set(kFieldSurname, "Paul");
  _PB_ENTRY_ID root = RootId();
  // Leaves the calls that made the contact out of the sequence.
  proxy().ClearLog();
  ASSERT_EQ(d().UpdateRecord(&root, &id, r.get(), nullptr), PB_OK);
  const auto seq = Sequence(proxy().TakeLog());
  ASSERT_EQ(seq.size(), 7u) << Join(seq);
  // rfind with position 0 is a test for a prefix: the arguments after the name are not compared.
  EXPECT_EQ(seq[0].rfind("IAddrBook::GetPAB", 0), 0u) << Join(seq);
  EXPECT_NE(seq[1].find("IAddrBook::OpenEntry"), std::string::npos);
  EXPECT_NE(seq[1].find("flags=0x1"), std::string::npos);
  EXPECT_NE(seq[2].find("IAddrBook::OpenEntry eid=" ), std::string::npos);
  EXPECT_NE(seq[2].find("flags=0x10"), std::string::npos) << "the contact with best access";
  // The tags are the birthday (0x3A42) and the wedding anniversary (0x3A41), both of the time type
  // 0040. The read has to come first, since after the deletion it would find neither.
  EXPECT_EQ(seq[3], "IABContainer::GetProps n=2 tags=0x3A420040,0x3A410040 flags=0x0 -> values=2");
  // Deletes on the open contact only. The sweep of UpdateRecord below expects the birthday still
  // in the book when the SetProps or SaveChanges after this fails.
  EXPECT_EQ(seq[4], "IABContainer::DeleteProps n=2 tags=0x3A420040,0x3A410040");
  EXPECT_EQ(seq[5].rfind("IABContainer::SetProps", 0), 0u) << Join(seq);
  EXPECT_EQ(seq[6], "IABContainer::SaveChanges flags=0x0");
}

TEST_F(ProxyBook, RefusedRecordsMakeNoAddressBookCallAtAll) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  _PB_ENTRY_ID id = NewContact(r);
  _PB_ENTRY_ID root = RootId();
  struct Case {
    const char* name;
    std::function<LONG()> op;
  };
  Record bad_date;
  // Seven digits, one short of a date.
  bad_date.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "1980011");
  _PB_ENTRY_ID big{};
  big.cb = 257;
  const Case cases[] = {
      {"update with a date typo", [&] { return d().UpdateRecord(&root, &id, bad_date.get(), nullptr); }},
      {"create with a date typo", [&] { return d().CreateRecord(&root, bad_date.get(), nullptr, nullptr); }},
      {"update of a 257-byte identifier", [&] { return d().UpdateRecord(&root, &big, r.get(), nullptr); }},
      {"create into a 257-byte folder", [&] { return d().CreateRecord(&big, r.get(), nullptr, nullptr); }},
      {"delete a 257-byte record", [&] { return d().DeleteRecord(&root, &big); }},
      {"move a 257-byte record", [&] { return d().MoveRecord(&big, &root, &root); }},
      {"copy into a 257-byte folder", [&] { return d().CopyRecord(&id, &root, &big); }},
      {"tag a 257-byte record", [&] { return d().TagRecord(&root, &big, SEL_TAGGED); }},
      {"delete the root", [&] { return d().DeleteFolder(nullptr, &root); }},
      {"rename the root", [&] { char n[] = "x"; return d().RenameFolder(&root, n); }},
      {"rename a 257-byte folder", [&] { char n[] = "x"; return d().RenameFolder(&big, n); }},
      {"delete a 257-byte folder", [&] { return d().DeleteFolder(nullptr, &big); }},
      {"create under a 257-byte parent", [&] { char n[] = "x"; return d().CreateFolder(&big, FOLDER_GENERIC, n, nullptr); }},
      {"empty a 257-byte folder", [&] { return d().EmptyFolder(&big); }},
      {"count a 257-byte folder", [&] { ULONG n = 0; return d().GetFolderRecordCount(&big, &n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy().ClearLog();
    EXPECT_EQ(c.op(), PB_ERROR);
    // Not even the personal address book is asked for: lengths, dates and the root are checked
    // before the first call. The root's identifier was fetched ahead of the loop, so fetching it
    // cannot appear in the log.
    EXPECT_EQ(Join(Sequence(proxy().TakeLog())), "");
  }
  // No mapped field at all: refused before anything is opened, by both operations.
  for (LONG& entry : mapping().aMap) entry = -1;
  proxy().ClearLog();
  EXPECT_EQ(d().CreateRecord(&root, r.get(), nullptr, nullptr), PB_ERROR);
  EXPECT_EQ(d().UpdateRecord(&root, &id, r.get(), nullptr), PB_ERROR);
  EXPECT_EQ(Join(Sequence(proxy().TakeLog())), "");
}

TEST_F(ProxyBook, CreateRecordIntoAListSavesTheWholeContactOnceThenItsMembership) {
  // Mended: the contact used to be saved with only its display name and the placeholder
  // address, then filled by a second save; a kill between the two left that contact for good.
  const _PB_ENTRY_ID list = NewList("Friends");
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldName, "Martin");
  _PB_ENTRY_ID folder = list;
  _PB_ENTRY_ID id{};
  proxy().ClearLog();
  ASSERT_EQ(d().CreateRecord(&folder, r.get(), &id, nullptr), PB_OK);
  const auto seq = Sequence(proxy().TakeLog());
  std::vector<std::string> methods;
  // Keeps the text before the first blank, which is the interface and method. The order is
  // compared as a whole here, and the arguments that matter one by one below.
  for (const std::string& s : seq) methods.push_back(s.substr(0, s.find(' ')));
  const std::vector<std::string> expected = {
      "IAddrBook::GetPAB",         "IAddrBook::OpenEntry",      "IAddrBook::OpenEntry",
      "IABContainer::CreateEntry", "IABContainer::SetProps",    "IABContainer::SaveChanges",
      "IABContainer::GetProps",
      // the membership
      "IABContainer::CreateEntry", "IABContainer::SaveChanges"};
  ASSERT_EQ(methods, expected) << Join(seq);
  EXPECT_NE(seq[1].find("flags=0x1"), std::string::npos) << seq[1];
  EXPECT_NE(seq[2].find("flags=0x10"), std::string::npos) << "the list with best access";
  EXPECT_NE(seq[3].find("template=null flags=0x4"), std::string::npos) << seq[3];
  // Every mapped field, the display name and the category in the one SetProps; the e-mail
  // row is mapped, so no placeholder.
  EXPECT_NE(seq[4].find("0x3A06001E"), std::string::npos) << "given name: " << seq[4];
  EXPECT_NE(seq[4].find("0x3001001E"), std::string::npos) << "display name: " << seq[4];
  EXPECT_NE(seq[4].find("0x3003001E"), std::string::npos) << "e-mail row: " << seq[4];
  EXPECT_NE(seq[4].find(" problems=asked"), std::string::npos) << seq[4];
  // Flag 0x2 is KEEP_OPEN_READWRITE: the saved contact stays open, so that the next call can read
  // its identifier from the same object.
  EXPECT_EQ(seq[5], "IABContainer::SaveChanges flags=0x2");
  // 0x0FFF0102 is PR_ENTRYID. It is read after the save and then serves both as the caller's
  // result and as the template of the membership.
  EXPECT_NE(seq[6].find("n=1 tags=0x0FFF0102"), std::string::npos) << seq[6];
  // The hex digits of an identifier follow a colon in IdHex. The first 32 of them, 16 bytes, are
  // enough to show that the membership is made from this very contact.
  const std::string hex = IdHex(id);
  EXPECT_NE(seq[7].find("template=" + hex.substr(hex.find(':') + 1, 32)), std::string::npos)
      << seq[7];
  EXPECT_NE(seq[7].find("flags=0x4"), std::string::npos);
  EXPECT_EQ(seq[8], "IABContainer::SaveChanges flags=0x4");
}

TEST_F(ProxyBook, DeletingAFolderPassesOverNestedListsAnotherProgramChangedMeanwhile) {
  // Mended: a nested list deleted, or taken out of the folder, by another program while the
  // folder was being deleted stopped the deletion of the folder's other nested lists.
  struct Case {
    const char* name;
    const char* call;  // the call about A that answers as if the other program came first
    HRESULT status;
  };
  const Case cases[] = {
      {"A deleted meanwhile", "IAddrBook::OpenEntry", MAPI_E_UNKNOWN_ENTRYID},
      {"A taken out of the folder meanwhile", "IABContainer::DeleteEntries", MAPI_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // T { A, B }: where the deletion makes that call about A, from a run without failures.
    _PB_ENTRY_ID top = NewList("T");
    _PB_ENTRY_ID a = NewList("A", &top);
    NewList("B", &top);
    // This first deletion runs without failures, only to learn which occurrence of the call
    // concerns A. The other calls of the same method, about T or B, must be left to succeed.
    proxy().ClearLog();
    ASSERT_EQ(d().DeleteFolder(nullptr, &top), PB_OK);
    const auto clean = Sequence(proxy().TakeLog());
    const std::string hex = IdHex(a).substr(IdHex(a).find(':') + 1);
    ULONG occurrence = 0;
    bool found = false;
    for (size_t i = 0; i < clean.size() && !found; ++i) {
      if (clean[i].rfind(c.call, 0) != 0) continue;
      // Counts every call of the method up to and including the one that carries A's identifier,
      // which is the numbering that FailCall expects.
      ++occurrence;
      found = clean[i].find(hex) != std::string::npos;
    }
    ASSERT_TRUE(found) << Join(clean);

    // The first deletion used up the tree. It is built again in the same order, so that the
    // occurrence found above still falls on A.
    top = NewList("T");
    a = NewList("A", &top);
    const _PB_ENTRY_ID b = NewList("B", &top);
    const std::string call = c.call;
    // "IAddrBook::OpenEntry" has its first colon at position 9: the interface is the first 9
    // characters, and the method starts at 11, behind both colons.
    const std::string iface = call.substr(0, call.find(':'));
    const std::string method = call.substr(call.find(':') + 2);
    proxy().FailCall(iface.c_str(), method.c_str(), c.status, occurrence);
    EXPECT_EQ(d().DeleteFolder(nullptr, &top), PB_OK);
    proxy().ClearFailures();
    EXPECT_FALSE(Exists(top));
    EXPECT_FALSE(Exists(b)) << "the nested list after A is deleted all the same";
    EXPECT_TRUE(Exists(a)) << "A, no longer the folder's, stays";
    // Only the answer about A was replaced, so the real list is still in the book. It is deleted
    // here to keep it out of the next case.
    _PB_ENTRY_ID gone = a;
    ASSERT_EQ(d().DeleteFolder(nullptr, &gone), PB_OK);
  }
}

TEST_F(ProxyBook, TwoFieldsOnOneRowBothStandInTheListInFieldOrder) {
  mapping().aMap[kFieldCompany] = 3;  // COMPANY (5) onto the surname row, behind NAME (3)
  Record r;
  r.Set(kFieldName, "Martin").Set(kFieldCompany, "Acme");
  _PB_ENTRY_ID root = RootId();
  proxy().ClearLog();
  ASSERT_EQ(d().CreateRecord(&root, r.get(), nullptr, nullptr), PB_OK);
  std::string set_props;
  for (const std::string& s : Sequence(proxy().TakeLog()))
    if (s.rfind("IABContainer::SetProps", 0) == 0) set_props = s;  // the update's
  // Fields 0..4 of the default mapping, then COMPANY's own entry moved onto row 3.
  const std::string tags = set_props.substr(set_props.find("tags=") + 5);
  const std::string surname = "0x3A11001E";
  // The second search starts one character after the first hit, so it succeeds only if the surname
  // tag stands in the list twice. The test pins down that neither field is dropped, not which
  // value the contact ends up with.
  const size_t first = tags.find(surname);
  ASSERT_NE(first, std::string::npos) << set_props;
  EXPECT_NE(tags.find(surname, first + 1), std::string::npos) << set_props;
  EXPECT_EQ(tags.find("0x3A16001E"), std::string::npos) << "no COMPANY row" << set_props;
}

TEST_F(ProxyBook, MoveBetweenListsLeavesTheSourceBeforeJoiningTheTarget) {
  const _PB_ENTRY_ID a = NewList("A");
  const _PB_ENTRY_ID b = NewList("B");
  _PB_ENTRY_ID contact = NewContact("Jean", "Martin", a);
  _PB_ENTRY_ID from = a;
  _PB_ENTRY_ID to = b;
  proxy().ClearLog();
  ASSERT_EQ(d().MoveRecord(&contact, &from, &to), PB_OK);
  std::vector<std::string> methods;
  for (const std::string& s : Sequence(proxy().TakeLog())) methods.push_back(s.substr(0, s.find(' ')));
  // The source is opened and left before the target is even opened. A failure after DeleteEntries
  // thus leaves the contact in neither list, which is what the sweep of MoveRecord below expects.
  const std::vector<std::string> expected = {"IAddrBook::OpenEntry", "IABContainer::DeleteEntries",
                                             "IAddrBook::OpenEntry", "IABContainer::CreateEntry",
                                             "IABContainer::SaveChanges"};
  EXPECT_EQ(methods, expected);
}

TEST_F(ProxyBook, SixtyContactsAreCountedInThreeBatchesAndNoneWithoutAQuery) {
  const _PB_ENTRY_ID list = NewList("Sixty");
  _PB_ENTRY_ID l = list;
  // Not 0, so that the count of an empty list has to be written and cannot be a value left over.
  ULONG n = 99;
  proxy().ClearLog();
  ASSERT_EQ(d().GetFolderRecordCount(&l, &n), PB_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WabProxy::Only(proxy().TakeLog(), "IMAPITable", "QueryRows").empty());

  for (int i = 0; i < 60; ++i) NewContact("C" + std::to_string(i), "X", list);
  NewList("Nested", &list);  // a list is no record
  proxy().ClearLog();
  ASSERT_EQ(d().GetFolderRecordCount(&l, &n), PB_OK);
  EXPECT_EQ(n, 60u);
  const auto log = proxy().TakeLog();
  const auto queries = WabProxy::Only(log, "IMAPITable", "QueryRows");
  // 60 contacts in batches of 25 make 25 + 25 + 10. The short third batch ends the count, with no
  // fourth query to find the end.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].args, "rows=25 flags=0x0 -> rows=25");
  EXPECT_EQ(queries[1].args, "rows=25 flags=0x0 -> rows=25");
  EXPECT_EQ(queries[2].args, "rows=25 flags=0x0 -> rows=10");
  const auto seeks = WabProxy::Only(log, "IMAPITable", "SeekRow");
  // One seek more than there are queries: the last three place the table at rows 0, 25 and 50 from
  // the beginning, one ahead of each batch.
  ASSERT_EQ(seeks.size(), 4u);
  EXPECT_EQ(seeks[1].args.rfind("bk=0 rows=0", 0), 0u);
  EXPECT_EQ(seeks[2].args.rfind("bk=0 rows=25", 0), 0u);
  EXPECT_EQ(seeks[3].args.rfind("bk=0 rows=50", 0), 0u);
  const auto restrict = WabProxy::Only(log, "IMAPITable", "Restrict");
  ASSERT_EQ(restrict.size(), 1u);
  // 0x0FFE0003 is PR_OBJECT_TYPE and 6 is MAPI_MAILUSER. This restriction is what keeps the nested
  // list out of the 60.
  EXPECT_EQ(restrict[0].args, "res=PROP(EQ,0x0FFE0003,0x0FFE0003=6) flags=0x0");
}

// ---- Failure at each step ----

TEST_F(Sweep, UpdateRecordFailuresLeaveTheContactAsItWas) {
  _PB_ENTRY_ID id{};
  Record r;
  Run(
      [&] {
        Record start;
        start.Set(kFieldSurname, "Jean").Set(kFieldAnniv1, "19800101");
        id = NewContact(start);
        // The update changes the name and empties the date, so a partial write would show in
        // either property.
        r.Set(kFieldSurname, "Paul").Set(kFieldAnniv1, "");
      },
      [&] {
        _PB_ENTRY_ID root = RootId();
        return d().UpdateRecord(&root, &id, r.get(), nullptr);
      },
      [&](const Step& step, LONG result) {
        if (step.method == "DeleteProps") {
          // Not consulted: the update goes on.
          EXPECT_EQ(result, PB_OK);
          EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Paul");
          return;
        }
        // Nothing reaches the stored contact before the final save, so any other failing call, a
        // refused value included, must leave both the old name and the birthday.
        EXPECT_EQ(result, PB_ERROR);
        EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
        EXPECT_TRUE(Time(id, PR_BIRTHDAY).has_value());
      });
}

TEST_F(Sweep, CreateRecordFailuresLeaveNoContactBeforeItsSaveAndAWholeOneAfter) {
  _PB_ENTRY_ID list{};
  std::set<std::string> known;
  _PB_ENTRY_ID id{};
  size_t first_save = 0;
  bool recorded = false;
  Record r;
  r.Set(kFieldSurname, "Jean").Set(kFieldCompany, "Acme");
  Run(
      [&] {
        list = NewList("L");
        known.clear();
        // Contacts from earlier runs stay in the book. Remembering them lets the check pick out
        // the one that this run made.
        for (const _PB_ENTRY_ID& c : Contacts()) known.insert(IdHex(c));
        // Reset for each run, or the identifier from the run before would look like a result of
        // this one.
        id = _PB_ENTRY_ID{};
      },
      [&] {
        _PB_ENTRY_ID folder = list;
        const LONG result = d().CreateRecord(&folder, r.get(), &id, nullptr);
        if (!recorded) {
          // Where the save of the new contact stands in the run without failures.
          const auto log = proxy().Log();
          // The first call of the operation is the run without failures, and positions here match
          // Step::index. The log is read without being taken, because Run takes it as soon as the
          // operation returns.
          for (size_t i = 0; i < log.size(); ++i)
            if (log[i].method == "SaveChanges") {
              first_save = i;
              break;
            }
          recorded = true;
        }
        return result;
      },
      [&](const Step& step, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        std::vector<_PB_ENTRY_ID> fresh;
        for (const _PB_ENTRY_ID& c : Contacts())
          if (known.count(IdHex(c)) == 0) fresh.push_back(c);
        // Strictly greater: when the failing call is the save itself the two positions are equal,
        // and no contact may exist. The later calls, reading the identifier and making the
        // membership, fail with the contact already in the book.
        const bool saved = step.index > first_save;
        ASSERT_EQ(fresh.size(), saved ? 1u : 0u);
        EXPECT_TRUE(Rows(list).empty()) << "not a member of the target list";
        if (saved) {
          // Whole, never the display name and placeholder alone.
          EXPECT_EQ(Text(fresh[0], PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
          EXPECT_EQ(Text(fresh[0], PR_COMPANY_NAME_A).value_or("<none>"), "Acme");
          EXPECT_EQ(Text(fresh[0], PR_EMAIL_ADDRESS_A).value_or("<none>"), "");
          // The identifier is still empty when the call that failed was the one reading it. If it
          // is set, it must name the new contact even though the result is an error.
          if (id.cb != 0) {
            EXPECT_TRUE(SameId(fresh[0], id));
          }
        } else {
          EXPECT_EQ(id.cb, 0u);
        }
      });
}

TEST_F(Sweep, CreateRecordFailingToResolveNamesCreatesNothing) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  // Makes the driver forget the property names it has resolved. Otherwise the creation would use
  // the tags it already holds, and the failure armed next would meet no call.
  Peer::ResetNamedProperties(d());
  proxy().FailFrom("IABContainer", "GetIDsFromNames", kInjected);
  _PB_ENTRY_ID root = RootId();
  _PB_ENTRY_ID id{};
  EXPECT_EQ(d().CreateRecord(&root, r.get(), &id, nullptr), PB_ERROR);
  proxy().ClearFailures();
  EXPECT_TRUE(Contacts().empty());
  EXPECT_EQ(id.cb, 0u);
}

TEST_F(Sweep, FailedNameResolutionRefusesUpdateAndTagButCreateFolderStillMakesTheFolder) {
  Record r;
  r.Set(kFieldSurname, "Jean");
  _PB_ENTRY_ID id = NewContact(r);
  const _PB_ENTRY_ID parent = NewList("Parent");
  Peer::ResetNamedProperties(d());
  proxy().FailFrom("IABContainer", "GetIDsFromNames", kInjected);
  _PB_ENTRY_ID root = RootId();
  r.Set(kFieldSurname, "Paul");
  EXPECT_EQ(d().UpdateRecord(&root, &id, r.get(), nullptr), PB_ERROR);
  EXPECT_EQ(d().TagRecord(&root, &id, SEL_UNTAGGED), PB_ERROR);
  // The folder is made and nested all the same; only the result reports the failure.
  _PB_ENTRY_ID p = parent;
  _PB_ENTRY_ID child{};
  char name[] = "Child";
  EXPECT_EQ(d().CreateFolder(&p, FOLDER_GENERIC, name, &child), PB_ERROR);
  proxy().ClearFailures();
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
  // The caller is given the new folder's identifier along with PB_ERROR, so an error from
  // CreateFolder does not prove that no folder was made.
  ASSERT_NE(child.cb, 0u);
  EXPECT_TRUE(HasMember(parent, child));
}

TEST_F(ProxyBook, IdentifierReadWithTheErrorsReturnedWarningIsAccepted) {
  _PB_ENTRY_ID root = RootId();
  // MAPI_W_ERRORS_RETURNED is a success code that GetProps gives when some of the properties asked
  // for could not be read. Comparing the result with S_OK alone would refuse an identifier that
  // did arrive.
  proxy().FailCall("IABContainer", "GetProps", MAPI_W_ERRORS_RETURNED);
  char name[] = "Folder";
  _PB_ENTRY_ID folder{};
  EXPECT_EQ(d().CreateFolder(&root, FOLDER_GENERIC, name, &folder), PB_OK);
  EXPECT_NE(folder.cb, 0u);
  Record r;
  r.Set(kFieldSurname, "Jean");
  // Armed a second time, for the read of the new contact's identifier.
  proxy().FailCall("IABContainer", "GetProps", MAPI_W_ERRORS_RETURNED);
  _PB_ENTRY_ID id{};
  EXPECT_EQ(d().CreateRecord(&root, r.get(), &id, nullptr), PB_OK);
  EXPECT_EQ(Text(id, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
}

TEST_F(Sweep, DeleteAndMoveFailuresKeepTheMembershipUntilItIsRemoved) {
  _PB_ENTRY_ID a{}, b{}, contact{};
  Run(
      [&] {
        a = NewList("A");
        b = NewList("B");
        contact = NewContact("Jean", "Martin", a);
      },
      [&] {
        _PB_ENTRY_ID from = a;
        _PB_ENTRY_ID to = b;
        return d().MoveRecord(&contact, &from, &to);
      },
      [&](const Step& step, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        EXPECT_TRUE(Exists(contact)) << "the contact stays in the book";
        EXPECT_FALSE(HasMember(b, contact));
        // Nothing is undone: once it has left the source, it is in neither list.
        const bool opening_source = step.iface == "IAddrBook" && step.method == "OpenEntry" &&
                                    step.occurrence == 1;
        // The move makes five calls. If opening the source or DeleteEntries fails, the contact is
        // still a member of A; if opening the target, CreateEntry or SaveChanges fails, it has
        // already left A.
        const bool removed = !opening_source && step.method != "DeleteEntries";
        EXPECT_EQ(HasMember(a, contact), !removed);
      });
  // Deleting from a list only takes the membership away. It must still stand whichever call fails,
  // so no call that can fail may follow the removal.
  Run(
      [&] {
        a = NewList("A");
        contact = NewContact("Jean", "Martin", a);
      },
      [&] {
        _PB_ENTRY_ID from = a;
        return d().DeleteRecord(&from, &contact);
      },
      [&](const Step&, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        EXPECT_TRUE(HasMember(a, contact));
      });
}

TEST_F(Sweep, CopyIntoTheRootFailuresNeverReportSuccess) {
  _PB_ENTRY_ID a{}, contact{};
  std::set<std::string> known;
  Run(
      [&] {
        a = NewList("A");
        contact = NewContact("Jean", "Martin", a);
        known.clear();
        for (const _PB_ENTRY_ID& c : Contacts()) known.insert(IdHex(c));
      },
      [&] {
        _PB_ENTRY_ID from = a;
        _PB_ENTRY_ID root = RootId();
        return d().CopyRecord(&contact, &from, &root);
      },
      [&](const Step&, LONG result) {
        std::vector<_PB_ENTRY_ID> fresh;
        for (const _PB_ENTRY_ID& c : Contacts())
          if (known.count(IdHex(c)) == 0) fresh.push_back(c);
        EXPECT_EQ(result, PB_ERROR);
        // The copy may have been saved before the failing call, so one new contact is allowed
        // along with the error, but it must be complete.
        ASSERT_LE(fresh.size(), 1u);
        if (!fresh.empty()) {
          EXPECT_EQ(Text(fresh[0], PR_GIVEN_NAME_A).value_or("<none>"), "Jean") << "whole";
        }
        EXPECT_EQ(Text(contact, PR_GIVEN_NAME_A).value_or("<none>"), "Jean");
      });
}

TEST_F(Sweep, CreateFolderUnderAParentUndoesOnlyAFailedMembership) {
  _PB_ENTRY_ID parent{};
  std::set<std::string> known;
  _PB_ENTRY_ID id{};
  Run(
      [&] {
        parent = NewList("Parent");
        known.clear();
        for (const _PB_ENTRY_ID& l : Lists()) known.insert(IdHex(l));
        id = _PB_ENTRY_ID{};
      },
      [&] {
        _PB_ENTRY_ID p = parent;
        char name[] = "Child";
        return d().CreateFolder(&p, FOLDER_GENERIC, name, &id);
      },
      [&](const Step& step, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        EXPECT_TRUE(Rows(parent).empty()) << "never a member after a failure";
        std::vector<_PB_ENTRY_ID> fresh;
        for (const _PB_ENTRY_ID& l : Lists())
          if (known.count(IdHex(l)) == 0) fresh.push_back(l);
        // The new list is saved before it joins the parent and kept, unless the failure was the
        // membership's own save.
        const bool membership_save = step.method == "SaveChanges" && step.occurrence == 2;
        // Opening the book, creating the list, setting its name and saving it come first, each as
        // occurrence 1. A second OpenEntry, CreateEntry or SaveChanges belongs to the parent and
        // the membership, and by then the new list is in the book.
        const bool before_first_save =
            step.method == "GetPAB" || step.method == "SetProps" ||
            (step.occurrence == 1 &&
             (step.method == "OpenEntry" || step.method == "CreateEntry" ||
              step.method == "SaveChanges"));
        const bool saved = !before_first_save;
        // For example, a failure of CreateEntry #1 leaves no list, one of CreateEntry #2 leaves
        // the new list outside the parent, and one of SaveChanges #2 leaves none, because the list
        // is deleted again.
        EXPECT_EQ(fresh.size(), saved && !membership_save ? 1u : 0u);
      });
}

TEST_F(Sweep, DeleteFolderReportsOnlyTheBookAndTheFolderItself) {
  _PB_ENTRY_ID top{}, child{}, grandchild{}, contact{};
  Run(
      [&] {
        top = NewList("Top");
        child = NewList("Child", &top);
        grandchild = NewList("Grandchild", &child);
        contact = NewContact("Jean", "Martin", grandchild);
      },
      [&] {
        _PB_ENTRY_ID t = top;
        return d().DeleteFolder(nullptr, &t);
      },
      [&](const Step& step, LONG result) {
        EXPECT_TRUE(Exists(contact));
        // The first OpenEntry on the address book opens the folder itself. Until it has succeeded
        // nothing may be deleted, so the whole tree must still be there.
        const bool opening = step.method == "GetPAB" ||
                             (step.iface == "IAddrBook" && step.method == "OpenEntry" &&
                              step.occurrence == 1);
        if (opening) {
          EXPECT_EQ(result, PB_ERROR);
          EXPECT_TRUE(Exists(top) && Exists(child) && Exists(grandchild));
          return;
        }
        // A failure further down the tree is not tied to one result. What the host relies on is
        // that the result tells whether the folder itself is gone; nested lists may outlive a
        // PB_OK.
        EXPECT_EQ(result == PB_ERROR, Exists(top)) << "the folder goes exactly when PB_OK";
      });
}

TEST_F(Sweep, RenameFolderFailuresKeepTheOldName) {
  _PB_ENTRY_ID list{};
  Run([&] { list = NewList("Old"); },
      [&] {
        _PB_ENTRY_ID l = list;
        char name[] = "New";
        return d().RenameFolder(&l, name);
      },
      [&](const Step&, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        EXPECT_EQ(Text(list, PR_DISPLAY_NAME_A).value_or("<none>"), "Old");
      });
}

TEST_F(Sweep, EmptyFolderNeverReportsSuccessWithRecordsLeft) {
  // Mended: a failed count used to leave the folder as it was and answer PB_OK.
  _PB_ENTRY_ID list{};
  std::vector<_PB_ENTRY_ID> members;
  Run(
      [&] {
        list = NewList("L");
        members.clear();
        for (int i = 0; i < 3; ++i) members.push_back(NewContact("C" + std::to_string(i), "X", list));
      },
      [&] {
        _PB_ENTRY_ID l = list;
        return d().EmptyFolder(&l);
      },
      [&](const Step&, LONG result) {
        const size_t left = Contacts(list).size();
        if (result == PB_OK) {
          EXPECT_EQ(left, 0u);
        }
        for (const _PB_ENTRY_ID& m : members) EXPECT_TRUE(Exists(m)) << "a list never deletes";
        // Holds in both directions: PB_OK with a record left and an error with none left are both
        // wrong. A failed call that the operation gets past may still end in PB_OK, as long as the
        // list is empty.
        EXPECT_EQ(result == PB_OK, left == 0u) << "left " << left;
      });
}

TEST_F(Sweep, GetFolderRecordCountFailuresAreErrors) {
  _PB_ENTRY_ID list{};
  bool made = false;
  Run(
      [&] {
        // Counting changes nothing, so all runs share one list. Its 30 contacts make two batches,
        // 25 and 5, which puts the calls of the second batch into the sweep as well.
        if (made) return;
        list = NewList("L");
        for (int i = 0; i < 30; ++i) NewContact("C" + std::to_string(i), "X", list);
        made = true;
      },
      [&] {
        _PB_ENTRY_ID l = list;
        ULONG n = 0;
        return d().GetFolderRecordCount(&l, &n);
      },
      [&](const Step&, LONG result) { EXPECT_EQ(result, PB_ERROR); });
}

TEST_F(Sweep, TagRecordFailuresLeaveTheMark) {
  _PB_ENTRY_ID list{}, contact{};
  Run(
      [&] {
        list = NewList("L");
        contact = NewContact("Jean", "Martin", list);
        _PB_ENTRY_ID l = list;
        // The mark is set first, so that the operation under test has something to clear and a
        // failure has something to leave.
        ASSERT_EQ(d().TagRecord(&l, &contact, SEL_TAGGED), PB_OK);
      },
      [&] {
        _PB_ENTRY_ID l = list;
        return d().TagRecord(&l, &contact, SEL_UNTAGGED);
      },
      [&](const Step&, LONG result) {
        EXPECT_EQ(result, PB_ERROR);
        // Compared as an optional, so a mark that has been removed altogether fails just as one
        // that has turned false.
        EXPECT_EQ(Bool(contact, selection_tag()), std::optional<bool>(true));
      });
}

class ProxyPreOE5Book : public BookFixture {
 protected:
  ProxyPreOE5Book() : BookFixture(Options{4, true}) {}
};

TEST_F(ProxyPreOE5Book, TaggingWithTheOE5FlagClearTouchesNothing) {
  _PB_ENTRY_ID contact = NewContact("Jean", "Martin");
  _PB_ENTRY_ID root = RootId();
  proxy().ClearLog();
  EXPECT_EQ(d().TagRecord(&root, &contact, SEL_UNTAGGED), PB_OK);
  // The creation's notification may reach the sink on the library's thread meanwhile; that is
  // no call of the driver's.
  std::vector<ProxyCall> calls = proxy().TakeLog();
  std::erase_if(calls, [](const ProxyCall& c) { return c.iface == "IMAPIAdviseSink"; });
  // The message is built only when the check fails, that is when the vector has an element, so
  // front() is not reached on an empty one.
  EXPECT_TRUE(calls.empty()) << calls.front().iface << "::" << calls.front().method;
}

}  // namespace
}  // namespace qarn::test
