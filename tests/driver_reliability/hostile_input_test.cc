// Hostile input from the host, one table: identifiers that do not fit, that name nothing, that
// name another book's entries or the wrong kind of entry; records without terminators; mapping
// entries outside -1 and 0 to 56; null pointers. Every case gets a fresh book, answers a clear
// result code without a sanitizer report, changes at most the entries it was given, and leaves
// a book whose folders and records can all still be walked.
#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "driver_book.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"

namespace qarn::test {
namespace {

// Builds a table of driver calls with bad arguments and runs each one against a small book of its
// own. A row is a Case: a call on the fixture held in Ctx, the answer it must give, the entries it
// may change and, for some rows, a closing check. The test prints the book, runs the call,
// restores the default mapping, prints again and compares the two prints, then runs the check and
// walks the folders. Ctx carries state between these steps, so a call can leave an identifier
// there for the check to look up. kEither accepts both result codes but no other value.
enum class Expect { kError, kOk, kEither };

// The fixture every case starts from: c0 and c1 in the root, c1 in list a, list b in a, c2 in
// b; identifiers of another book; identifiers that do not fit or name nothing.
struct Ctx {
  // Not owned. The test declares the book before the Ctx, so the book is still there for each call
  // made through d().
  DriverBook* book = nullptr;
  // MakeFixture leaves root as a default-constructed HeapId, and the calls pass it in that state
  // to mean the root. The other five are overwritten with the identifiers of entries made in the
  // book.
  HeapId root, a, b, c0, c1, c2;
  // Set by the test rather than by MakeFixture, because they come from a second book that is made
  // once, before the first case runs.
  HeapId other_contact, other_list;
  HeapId cb257, cbmax, random34, random_cb;
  std::vector<HeapId*> made;  // identifiers an operation handed back
  COutlkExprPbFile& d() { return book->d(); }
};

// Rows are filled by position, so the order of these fields is part of the table's format. Most
// rows stop after `run` and take the strictest defaults: nothing may change and nothing may be
// created. A row that needs `creates` has to spell out an empty `may_change` first.
struct Case {
  std::string name;
  Expect expect;
  // Returns the driver's own result code, which the test compares with `expect`. Extra
  // expectations about output values are made inside the call, before it returns.
  std::function<LONG(Ctx&)> run;
  // Entries (by the fixture's identifiers) the operation may change; new entries are allowed
  // only when `creates` says so.
  std::function<std::vector<HeapId*>(Ctx&)> may_change = [](Ctx&) {
    return std::vector<HeapId*>{};
  };
  bool creates = false;
  // Optional. Runs after the default mapping is back and before the identifiers in `made` are
  // deleted, so it can print the book and look those identifiers up.
  std::function<void(Ctx&)> check = nullptr;
};

// `value` must hold the address of an int, which is incremented once for each record reported. A
// call that passes 0 here relies on the driver never reaching the callback.
int CALLBACK CountRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR value) {
  ++*reinterpret_cast<int*>(value);
  return 1;
}

struct FolderWalk {
  std::vector<HeapId> folders;
};
// Copies each identifier into a HeapId of its own, so the walk can use it once the enumeration has
// returned. The limit of 1000 only stops the collecting: the callback still answers 1 after that,
// and the caller sees the full vector as a sign of a cycle.
int CALLBACK CollectFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID* entry, int, LONG_PTR value) {
  auto* w = reinterpret_cast<FolderWalk*>(value);
  if (entry != nullptr && w->folders.size() < 1000) w->folders.emplace_back(*entry);
  return 1;
}

// Every folder enumerates, counts and reads; a cycle left by a case must not make this hang.
void WalkEverything(Ctx& c) {
  FolderWalk walk;
  // The root goes in first, as an empty identifier like Ctx::root, so that its records are walked
  // along with those of the folders the enumeration reports.
  walk.folders.emplace_back();
  EXPECT_EQ(c.d().EnumFolders(CollectFolder, reinterpret_cast<LONG_PTR>(&walk)), PB_OK);
  EXPECT_LT(walk.folders.size(), 1000u) << "the folder walk does not end";
  for (HeapId& f : walk.folders) {
    ULONG count = 0;
    // An ASSERT leaves only this function: the remaining folders are skipped, but the test still
    // frees the case's identifiers and goes on to the next case.
    ASSERT_EQ(c.d().GetFolderRecordCount(f.get(), &count), PB_OK);
    int seen = 0;
    EXPECT_EQ(c.d().EnumRecords(count, f.get(), CountRecord, reinterpret_cast<LONG_PTR>(&seen)),
              PB_OK);
    for (ULONG i = 0; i < count; ++i) {
      HeapRecord r;
      // With an empty entry identifier the record is chosen by its index. The count and the reads
      // therefore have to agree: for a count of 2, indexes 0 and 1 must both answer PB_OK.
      HeapId none;
      SELECTION sel = SEL_UNTAGGED;
      ACCESS acc = ACC_READWRITE;
      // The notes come back in a buffer that the caller frees. Starting from null keeps the free
      // below valid when the driver sets nothing, since free accepts a null pointer.
      char* notes = nullptr;
      EXPECT_EQ(c.d().ReadRecord(f.get(), none.get(), i, r.get(), &sel, &acc, &notes), PB_OK);
      std::free(notes);
    }
  }
}

// `cb` is stored as given, but at most 256 bytes are written, which is all that `ab` holds. The
// generator is seeded by the caller and its sequence is fixed by the C++ standard, so a failing
// case meets the same bytes on every run.
HeapId RandomId(ULONG cb, uint32_t seed) {
  HeapId id;
  id->cb = cb;
  std::mt19937 rng(seed);
  for (ULONG i = 0; i < cb && i < 256; ++i) id->ab[i] = static_cast<BYTE>(rng());
  return id;
}

// A record with every field filled to its end, no terminator anywhere; the date fields empty
// so that the record is valid.
void FillUnterminated(HeapRecord& r) {
  // Overwrites the whole record, so a field read past its end runs straight into the x's of the
  // next one instead of meeting a zero byte.
  std::memset(r.get(), 'x', sizeof(tagRecordDataFile));
  r.Set(qarnoe::kFieldAnniv1, "").Set(qarnoe::kFieldAnniv2, "");
  r.Set(qarnoe::kFieldLastModif, "");
}

using Ids = std::vector<HeapId*>;

// The calls run after this function has returned, so they capture what they need by value. Only
// null_case holds a reference to the local vector, and it is used here alone.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // ---- Identifiers that do not fit, name nothing, or name another book's entries ----
  struct Bad {
    // One bad identifier and the text that names it in the trace of a failing case.
    const char* name;
    // A pointer to a member, because no Ctx exists while the table is being built. Each case has
    // its own Ctx, and the member is looked up in that one when the call runs.
    HeapId Ctx::*id;
  };
  const Bad bads[] = {{"cb 257", &Ctx::cb257},
                      {"cb 0xFFFFFFFF", &Ctx::cbmax},
                      {"34 random bytes", &Ctx::random34},
                      {"200 random bytes", &Ctx::random_cb},
                      {"another book's contact", &Ctx::other_contact},
                      {"another book's list", &Ctx::other_list}};
  // Each bad identifier is tried in 17 argument positions, so the six of them give 102 cases. The
  // other arguments are valid, which leaves the bad identifier as the reason for the error.
  for (const Bad& bad : bads) {
    // Copies the member pointer out of `bad`, whose array is gone by the time the cases run.
    auto X = [m = bad.id](Ctx& c) { return (c.*m).get(); };
    const std::string n = bad.name;
    cases.push_back({"ReadRecord entry " + n, Expect::kError, [X](Ctx& c) {
                       HeapRecord r;
                       SELECTION s;
                       ACCESS a;
                       char* notes = nullptr;
                       const LONG rc = c.d().ReadRecord(c.root.get(), X(c), 0, r.get(), &s, &a, &notes);
                       std::free(notes);
                       return rc;
                     }});
    cases.push_back({"ReadRecord folder " + n, Expect::kError, [X](Ctx& c) {
                       HeapRecord r;
                       HeapId none;
                       SELECTION s;
                       ACCESS a;
                       char* notes = nullptr;
                       const LONG rc = c.d().ReadRecord(X(c), none.get(), 0, r.get(), &s, &a, &notes);
                       std::free(notes);
                       return rc;
                     }});
    cases.push_back({"GetFolderRecordCount " + n, Expect::kError, [X](Ctx& c) {
                       ULONG count = 0;
                       return c.d().GetFolderRecordCount(X(c), &count);
                     }});
    cases.push_back({"EnumRecords " + n, Expect::kError, [X](Ctx& c) {
                       int seen = 0;
                       const LONG rc = c.d().EnumRecords(5, X(c), CountRecord,
                                                         reinterpret_cast<LONG_PTR>(&seen));
                       // The error has to come without a single record being reported: a callback
                       // that ran before the failure would show up here even though the result
                       // code is right.
                       EXPECT_EQ(seen, 0);
                       return rc;
                     }});
    cases.push_back({"TagRecord record " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().TagRecord(c.root.get(), X(c), SEL_TAGGED); }});
    cases.push_back({"DeleteRecord record " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().DeleteRecord(c.root.get(), X(c)); }});
    // c1 is a real contact and sits in the root and in list a, but no change is allowed: the
    // driver must not delete it, or take it out of a, when the folder cannot be opened.
    cases.push_back({"DeleteRecord folder " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().DeleteRecord(X(c), c.c1.get()); }});
    cases.push_back({"UpdateRecord record " + n, Expect::kError, [X](Ctx& c) {
                       HeapRecord r;
                       r.Set(qarnoe::kFieldSurname, "Changed");
                       return c.d().UpdateRecord(c.root.get(), X(c), r.get(), nullptr);
                     }});
    cases.push_back({"MoveRecord record " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().MoveRecord(X(c), c.a.get(), c.b.get()); }});
    // The record leaves the source before the copy into the target fails; nothing is undone.
    cases.push_back({"MoveRecord target " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().MoveRecord(c.c1.get(), c.a.get(), X(c)); },
                     [](Ctx& c) { return Ids{&c.a}; }});
    cases.push_back({"CopyRecord record " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().CopyRecord(X(c), c.a.get(), c.b.get()); }});
    // Unlike MoveRecord with the same bad target, this allows no change at all, because a copy has
    // no reason to touch the source list.
    cases.push_back({"CopyRecord target " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().CopyRecord(c.c1.get(), c.a.get(), X(c)); }});
    cases.push_back({"CreateRecord folder " + n, Expect::kError, [X](Ctx& c) {
                       HeapRecord r;
                       r.Set(qarnoe::kFieldSurname, "New");
                       HeapId out;
                       return c.d().CreateRecord(X(c), r.get(), out.get(), nullptr);
                     },
                     // The contact is made in the root before the folder is opened; it stays.
                     [](Ctx&) { return Ids{}; }, true});
    cases.push_back({"CreateFolder parent " + n, Expect::kError, [X](Ctx& c) {
                       char name[] = "New list";
                       HeapId out;
                       return c.d().CreateFolder(X(c), FOLDER_GENERIC, name, out.get());
                     },
                     // The list is made at level 1 before the parent is opened; it stays.
                     [](Ctx&) { return Ids{}; }, true});
    cases.push_back({"DeleteFolder " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().DeleteFolder(c.root.get(), X(c)); }});
    cases.push_back({"RenameFolder " + n, Expect::kError, [X](Ctx& c) {
                       char name[] = "Renamed";
                       return c.d().RenameFolder(X(c), name);
                     }});
    cases.push_back({"EmptyFolder " + n, Expect::kError,
                     [X](Ctx& c) { return c.d().EmptyFolder(X(c)); }});
  }

  // ---- A folder identifier that names a contact ----
  cases.push_back({"GetFolderRecordCount of a contact", Expect::kEither, [](Ctx& c) {
                     // Either answer is accepted when a contact stands in for a folder, but the
                     // row lists no entry that may change, so the call must still leave the book
                     // as it was.
                     ULONG count = 0;
                     return c.d().GetFolderRecordCount(c.c0.get(), &count);
                   }});
  cases.push_back({"EnumRecords of a contact", Expect::kEither, [](Ctx& c) {
                     int seen = 0;
                     return c.d().EnumRecords(5, c.c0.get(), CountRecord,
                                              reinterpret_cast<LONG_PTR>(&seen));
                   }});
  cases.push_back({"ReadRecord by index in a contact", Expect::kEither, [](Ctx& c) {
                     HeapRecord r;
                     HeapId none;
                     SELECTION s;
                     ACCESS a;
                     char* notes = nullptr;
                     const LONG rc = c.d().ReadRecord(c.c0.get(), none.get(), 0, r.get(), &s, &a, &notes);
                     std::free(notes);
                     return rc;
                   }});
  cases.push_back({"EmptyFolder of a contact", Expect::kEither,
                   [](Ctx& c) { return c.d().EmptyFolder(c.c0.get()); },
                   [](Ctx& c) { return Ids{&c.c0}; }});
  cases.push_back({"RenameFolder of a contact", Expect::kEither,
                   [](Ctx& c) {
                     char name[] = "Renamed";
                     return c.d().RenameFolder(c.c0.get(), name);
                   },
                   [](Ctx& c) { return Ids{&c.c0}; }});
  // List a is allowed as well as c1, because c1 is a member of it: removing the contact also
  // changes the member list in a's print.
  cases.push_back({"DeleteFolder of a contact", Expect::kEither,
                   [](Ctx& c) { return c.d().DeleteFolder(c.root.get(), c.c1.get()); },
                   [](Ctx& c) { return Ids{&c.c1, &c.a}; }});
  cases.push_back({"CreateRecord into a contact", Expect::kEither,
                   [](Ctx& c) {
                     HeapRecord r;
                     r.Set(qarnoe::kFieldSurname, "New");
                     HeapId out;
                     return c.d().CreateRecord(c.c0.get(), r.get(), out.get(), nullptr);
                   },
                   [](Ctx& c) { return Ids{&c.c0}; }, true});
  cases.push_back({"CreateFolder in a contact", Expect::kEither,
                   [](Ctx& c) {
                     char name[] = "New list";
                     HeapId out;
                     return c.d().CreateFolder(c.c0.get(), FOLDER_GENERIC, name, out.get());
                   },
                   [](Ctx& c) { return Ids{&c.c0}; }, true});
  cases.push_back({"MoveRecord into a contact", Expect::kEither,
                   [](Ctx& c) { return c.d().MoveRecord(c.c1.get(), c.a.get(), c.c0.get()); },
                   [](Ctx& c) { return Ids{&c.a, &c.c0}; }});
  cases.push_back({"DeleteRecord from a contact", Expect::kEither,
                   [](Ctx& c) { return c.d().DeleteRecord(c.c0.get(), c.c1.get()); },
                   [](Ctx& c) { return Ids{&c.c0, &c.c1, &c.a}; }});

  // ---- A contact identifier that names a list ----
  cases.push_back({"ReadRecord of a list", Expect::kEither, [](Ctx& c) {
                     HeapRecord r;
                     SELECTION s;
                     ACCESS a;
                     char* notes = nullptr;
                     const LONG rc = c.d().ReadRecord(c.root.get(), c.a.get(), 0, r.get(), &s, &a, &notes);
                     std::free(notes);
                     return rc;
                   }});
  cases.push_back({"UpdateRecord of a list", Expect::kEither,
                   [](Ctx& c) {
                     HeapRecord r;
                     r.Set(qarnoe::kFieldSurname, "Changed");
                     return c.d().UpdateRecord(c.root.get(), c.b.get(), r.get(), nullptr);
                   },
                   [](Ctx& c) { return Ids{&c.b}; }});
  cases.push_back({"TagRecord of a list", Expect::kEither,
                   [](Ctx& c) { return c.d().TagRecord(c.root.get(), c.a.get(), SEL_TAGGED); },
                   [](Ctx& c) { return Ids{&c.a}; }});
  // b is a member of a, so deleting it removes one entry from the print and may shorten the member
  // list of another.
  cases.push_back({"DeleteRecord of a list", Expect::kEither,
                   [](Ctx& c) { return c.d().DeleteRecord(c.root.get(), c.b.get()); },
                   [](Ctx& c) { return Ids{&c.a, &c.b}; }});
  // a already holds b, so putting a into b would close a cycle a, b, a. Whether the driver accepts
  // or refuses it, only b may differ, and the folder walk afterwards must still come to an end.
  cases.push_back({"CopyRecord of a list into its own child", Expect::kEither,
                   [](Ctx& c) { return c.d().CopyRecord(c.a.get(), c.root.get(), c.b.get()); },
                   [](Ctx& c) { return Ids{&c.b}; }});
  // Taking b out of a may change a, and adding b to itself may change b, the shortest cycle there
  // is.
  cases.push_back({"MoveRecord of a list into itself", Expect::kEither,
                   [](Ctx& c) { return c.d().MoveRecord(c.b.get(), c.a.get(), c.b.get()); },
                   [](Ctx& c) { return Ids{&c.a, &c.b}; }});

  // ---- Records whose fields have no terminator ----
  auto bounded = [](Ctx& c) {
    // Every string the book holds fits the longest field (254 bytes); the given name, a
    // 128-byte field, holds exactly its 128 bytes.
    for (const auto& [id, e] : c.book->Print()) {
      for (const auto& [tag, v] : e.props) {
        if (PROP_TYPE(tag) == PT_STRING8) {
          // The print puts "s:" in front of a string's text, and the subtraction takes those two
          // characters off: a value of 128 x's prints as 130 characters and counts as 128.
          EXPECT_LE(v.size() - 2, 254u) << std::hex << tag;
        }
      }
    }
  };
  cases.push_back({"CreateRecord of unterminated fields", Expect::kOk,
                   [](Ctx& c) {
                     HeapRecord r;
                     FillUnterminated(r);
                     // Allocated on the heap because the check needs the identifier after this
                     // call has returned. Ownership goes to `made`, which the test empties with
                     // delete once the check and the walk are done.
                     auto* out = new HeapId;
                     c.made.push_back(out);
                     return c.d().CreateRecord(c.root.get(), r.get(), out->get(), nullptr);
                   },
                   [](Ctx&) { return Ids{}; }, true,
                   [bounded](Ctx& c) {
                     bounded(c);
                     ASSERT_EQ(c.made.size(), 1u);
                     const BookPrint p = c.book->Print();
                     auto it = p.find(c.made[0]->Hex());
                     // Finding the entry under the identifier handed back shows that it is the one
                     // the book stored the contact under, beyond the call having answered PB_OK.
                     ASSERT_NE(it, p.end());
                     EXPECT_EQ(it->second.props.at(PR_GIVEN_NAME_A), "s:" + std::string(128, 'x'));
                   }});
  // The update goes through list a, yet only c1 may change: the list's own properties and its
  // members must print the same as before.
  cases.push_back({"UpdateRecord of unterminated fields into a list member", Expect::kOk,
                   [](Ctx& c) {
                     HeapRecord r;
                     FillUnterminated(r);
                     return c.d().UpdateRecord(c.a.get(), c.c1.get(), r.get(), nullptr);
                   },
                   [](Ctx& c) { return Ids{&c.c1}; }, false, bounded});
  cases.push_back({"CreateRecord of unterminated fields into a list", Expect::kOk,
                   [](Ctx& c) {
                     HeapRecord r;
                     FillUnterminated(r);
                     HeapId out;
                     return c.d().CreateRecord(c.b.get(), r.get(), out.get(), nullptr);
                   },
                   [](Ctx& c) { return Ids{&c.b}; }, true, bounded});
  cases.push_back({"CreateRecord with an unterminated date field", Expect::kError, [](Ctx& c) {
                     HeapRecord r;
                     FillUnterminated(r);
                     // FillUnterminated left this field empty, so it is filled again, with digits
                     // only. That is no valid date, and as `creates` stays false the call must be
                     // refused without leaving a new contact behind.
                     std::memset(GetRecordFieldOffset(r.get(), qarnoe::kFieldAnniv1), '1', 128);
                     HeapId out;
                     return c.d().CreateRecord(c.root.get(), r.get(), out.get(), nullptr);
                   }});

  // ---- Mapping entries outside -1 and 0 to 56: the field is not mapped ----
  for (LONG bad : {LONG(57), LONG(1000), LONG(-2), LONG(INT_MIN), LONG(INT_MAX)}) {
    // Of the five values, 57 and -2 lie just outside the two ends of the valid range, and INT_MIN
    // and INT_MAX put arithmetic on the value at the edge of overflow. With four calls for each,
    // this makes 20 cases.
    const std::string n = " (given name mapped to " + std::to_string(bad) + ")";
    cases.push_back({"CreateRecord" + n, Expect::kOk,
                     [bad](Ctx& c) {
                       // Changed inside the call, so the fixture's contacts were stored with the
                       // default mapping. In this driver kFieldSurname ends up in PR_GIVEN_NAME_A
                       // and kFieldName in PR_SURNAME_A, which is why the check expects "Lost" to
                       // be missing and "Kept" to be the surname.
                       c.book->mapping().aMap[qarnoe::kFieldSurname] = bad;
                       HeapRecord r;
                       r.Set(qarnoe::kFieldSurname, "Lost").Set(qarnoe::kFieldName, "Kept");
                       auto* out = new HeapId;
                       c.made.push_back(out);
                       return c.d().CreateRecord(c.root.get(), r.get(), out->get(), nullptr);
                     },
                     [](Ctx&) { return Ids{}; }, true,
                     [](Ctx& c) {
                       const BookPrint p = c.book->Print();
                       auto it = p.find(c.made.at(0)->Hex());
                       ASSERT_NE(it, p.end());
                       EXPECT_EQ(it->second.props.count(PR_GIVEN_NAME_A), 0u);
                       EXPECT_EQ(it->second.props.at(PR_SURNAME_A), "s:Kept");
                     }});
    cases.push_back({"ReadRecord" + n, Expect::kOk, [bad](Ctx& c) {
                       c.book->mapping().aMap[qarnoe::kFieldSurname] = bad;
                       HeapRecord r;
                       SELECTION s;
                       ACCESS a;
                       char* notes = nullptr;
                       const LONG rc = c.d().ReadRecord(c.root.get(), c.c0.get(), 0, r.get(), &s, &a, &notes);
                       std::free(notes);
                       // The HeapRecord starts zero-filled, so a field the driver skips reads as
                       // an empty string. The second field shows that one bad mapping entry does
                       // not stop the others from being read: c0 is Jean Martin, and only "Martin"
                       // arrives.
                       EXPECT_EQ(r.Get(qarnoe::kFieldSurname), "");
                       EXPECT_EQ(r.Get(qarnoe::kFieldName), "Martin");
                       return rc;
                     }});
    cases.push_back({"UpdateRecord" + n, Expect::kOk,
                     [bad](Ctx& c) {
                       c.book->mapping().aMap[qarnoe::kFieldSurname] = bad;
                       HeapRecord r;
                       r.Set(qarnoe::kFieldSurname, "Lost").Set(qarnoe::kFieldName, "Kept");
                       return c.d().UpdateRecord(c.root.get(), c.c0.get(), r.get(), nullptr);
                     },
                     [](Ctx& c) { return Ids{&c.c0}; }});
    cases.push_back({"EnumRecords" + n, Expect::kOk, [bad](Ctx& c) {
                       c.book->mapping().aMap[qarnoe::kFieldSurname] = bad;
                       int seen = 0;
                       const LONG rc = c.d().EnumRecords(5, c.root.get(), CountRecord,
                                                         reinterpret_cast<LONG_PTR>(&seen));
                       // Guards against an enumeration that answers PB_OK but drops records
                       // because one of their fields is not mapped.
                       EXPECT_GT(seen, 0);
                       return rc;
                     }});
  }

  // ---- Null pointers where the operation needs one ----
  auto null_case = [&cases](const std::string& name, std::function<LONG(Ctx&)> run) {
    // Every null row expects PB_ERROR and keeps the default `may_change` and `creates`, so the
    // pointer has to be refused before anything is written.
    cases.push_back({"null " + name, Expect::kError, std::move(run)});
  };
  null_case("ReadRecord folder", [](Ctx& c) {
    HeapRecord r;
    SELECTION s;
    ACCESS a;
    char* notes = nullptr;
    return c.d().ReadRecord(nullptr, c.c0.get(), 0, r.get(), &s, &a, &notes);
  });
  null_case("ReadRecord record", [](Ctx& c) {
    SELECTION s;
    ACCESS a;
    char* notes = nullptr;
    return c.d().ReadRecord(c.root.get(), c.c0.get(), 0, nullptr, &s, &a, &notes);
  });
  null_case("CreateRecord record", [](Ctx& c) {
    HeapId out;
    return c.d().CreateRecord(c.root.get(), nullptr, out.get(), nullptr);
  });
  // Stricter than the same call with a bad folder identifier, where the new contact may stay in
  // the root. Here nothing may be created, so the null must be noticed before the contact is made.
  null_case("CreateRecord folder", [](Ctx&c) {
    HeapRecord r;
    r.Set(qarnoe::kFieldSurname, "New");
    HeapId out;
    return c.d().CreateRecord(nullptr, r.get(), out.get(), nullptr);
  });
  null_case("UpdateRecord record", [](Ctx& c) {
    return c.d().UpdateRecord(c.root.get(), c.c0.get(), nullptr, nullptr);
  });
  null_case("UpdateRecord entry", [](Ctx& c) {
    HeapRecord r;
    return c.d().UpdateRecord(c.root.get(), nullptr, r.get(), nullptr);
  });
  null_case("DeleteRecord record", [](Ctx& c) { return c.d().DeleteRecord(c.root.get(), nullptr); });
  null_case("DeleteRecord folder", [](Ctx& c) { return c.d().DeleteRecord(nullptr, c.c0.get()); });
  null_case("MoveRecord record", [](Ctx& c) { return c.d().MoveRecord(nullptr, c.a.get(), c.b.get()); });
  null_case("MoveRecord source", [](Ctx& c) { return c.d().MoveRecord(c.c1.get(), nullptr, c.b.get()); });
  // Also stricter than its counterpart with a bad target identifier: c1 must not have left list a
  // when the error is answered.
  null_case("MoveRecord target", [](Ctx& c) { return c.d().MoveRecord(c.c1.get(), c.a.get(), nullptr); });
  null_case("CopyRecord record", [](Ctx& c) { return c.d().CopyRecord(nullptr, c.a.get(), c.b.get()); });
  null_case("CopyRecord target", [](Ctx& c) { return c.d().CopyRecord(c.c1.get(), c.a.get(), nullptr); });
  null_case("TagRecord record", [](Ctx& c) { return c.d().TagRecord(c.root.get(), nullptr, SEL_TAGGED); });
  null_case("TagRecord folder", [](Ctx& c) { return c.d().TagRecord(nullptr, c.c0.get(), SEL_TAGGED); });
  null_case("GetFolderRecordCount count", [](Ctx& c) { return c.d().GetFolderRecordCount(c.a.get(), nullptr); });
  null_case("GetFolderRecordCount folder", [](Ctx& c) {
    ULONG n = 0;
    return c.d().GetFolderRecordCount(nullptr, &n);
  });
  null_case("EnumRecords callback", [](Ctx& c) { return c.d().EnumRecords(5, c.root.get(), nullptr, 0); });
  // CountRecord would write through a null address with the value 0 passed here, so this row also
  // depends on the callback not being called.
  null_case("EnumRecords folder", [](Ctx& c) { return c.d().EnumRecords(5, nullptr, CountRecord, 0); });
  null_case("EnumFolders callback", [](Ctx& c) { return c.d().EnumFolders(nullptr, 0); });
  null_case("CreateFolder name", [](Ctx& c) {
    HeapId out;
    return c.d().CreateFolder(c.root.get(), FOLDER_GENERIC, nullptr, out.get());
  });
  null_case("RenameFolder name", [](Ctx& c) { return c.d().RenameFolder(c.a.get(), nullptr); });
  null_case("RenameFolder folder", [](Ctx& c) {
    char name[] = "Renamed";
    return c.d().RenameFolder(nullptr, name);
  });
  null_case("DeleteFolder folder", [](Ctx& c) { return c.d().DeleteFolder(c.root.get(), nullptr); });
  null_case("EmptyFolder folder", [](Ctx& c) { return c.d().EmptyFolder(nullptr); });
  null_case("GetFolderID name", [](Ctx& c) {
    HeapId out;
    return c.d().GetFolderID(nullptr, 1, out.get());
  });
  null_case("GetFolderID entry", [](Ctx& c) {
    char name[] = "Friends";
    return c.d().GetFolderID(name, 1, nullptr);
  });
  null_case("GetMapping table", [](Ctx& c) { return c.d().GetMapping(nullptr, 0); });
  null_case("GetAvailableFields list", [](Ctx& c) { return c.d().GetAvailableFields(nullptr); });
  return cases;
}

// The order matters: a has to exist before b is made inside it, and both before the contacts that
// go into them. The result is five entries, two lists and three contacts.
void MakeFixture(Ctx& c, DriverBook& book) {
  c.book = &book;
  c.a = book.NewList("Friends");
  c.b = book.NewList("Close friends", &c.a);
  c.c0 = book.NewContact("Jean", "Martin");
  c.c1 = book.NewContact("Anne", "Durand", &c.a);
  c.c2 = book.NewContact("Paul", "Petit", &c.b);
  c.cb257 = RandomId(34, 1);
  // One more than the 256 bytes `ab` holds. The block is exactly 260 bytes, 4 for `cb` and 256 for
  // `ab`, so code that trusts this length reads one byte past its end.
  c.cb257->cb = 257;
  c.cbmax = RandomId(34, 2);
  // The largest 32-bit length. A size computed from it in 32 bits wraps round: 0xFFFFFFFF + 4
  // gives 3, which would slip under an upper limit checked after the addition.
  c.cbmax->cb = 0xFFFFFFFFu;
  // This length and the 200 below fit the block, so a length check lets them through and the
  // driver has to fail on the lookup instead.
  c.random34 = RandomId(34, 3);
  c.random_cb = RandomId(200, 4);
}

TEST(HostileInput, EveryCaseAnswersClearlyAndTouchesOnlyWhatItWasGiven) {
  // Another book's identifiers: a contact and a list of a book of its own.
  HeapId other_contact, other_list;
  {
    // Lives only in this scope, under a file name of its own. The two identifiers are copied out
    // into HeapIds and remain usable once that book is gone.
    DriverBook other(false, "other.wab");
    other_list = other.NewList("Elsewhere");
    other_contact = other.NewContact("Other", "Book", &other_list);
  }
  size_t checked = 0;
  for (const Case& k : Cases()) {
    SCOPED_TRACE(k.name);
    DriverBook book;
    Ctx c;
    MakeFixture(c, book);
    c.other_contact = other_contact;
    c.other_list = other_list;
    const BookPrint before = book.Print();
    // A fixture with any other number of entries would make the comparisons below meaningless, so
    // this ends the whole test, while a failure in a single case is only recorded.
    ASSERT_EQ(before.size(), 5u);

    const LONG rc = k.run(c);
    switch (k.expect) {
      case Expect::kError: EXPECT_EQ(rc, PB_ERROR); break;
      case Expect::kOk: EXPECT_EQ(rc, PB_OK); break;
      case Expect::kEither: EXPECT_TRUE(rc == PB_OK || rc == PB_ERROR) << rc; break;
    }
    // Only mapping changes by the case itself; the walks below read with the default again.
    DriverTestPeer::DefaultMapping(book.d());

    const BookPrint after = book.Print();
    std::set<std::string> allowed;
    for (HeapId* id : k.may_change(c)) allowed.insert(id->Hex());
    for (const std::string& id : DriverBook::Changed(before, after)) {
      // A changed entry passes if the case listed it, or if it is new and the case may create. A
      // removed entry is still in `before`, so `creates` does not excuse it: a CreateRecord that
      // lost c0 would be reported here.
      if (allowed.count(id) != 0) continue;
      if (k.creates && before.count(id) == 0) continue;
      ADD_FAILURE() << "answered " << rc << " and changed an entry it was not given: " << id;
    }
    if (k.check) k.check(c);
    // Comes last because it tests what the case left behind: the book has to be usable after an
    // error as much as after a success.
    WalkEverything(c);
    for (HeapId* id : c.made) delete id;
    ++checked;
  }
  std::printf("hostile input: %zu cases checked\n", checked);
}

}  // namespace
}  // namespace qarn::test
