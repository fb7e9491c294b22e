// Failed address-book calls through the recording proxy: for each driver operation, its k-th
// address-book call answers MAPI_E_NOT_ENOUGH_MEMORY, for k = 1, 2, ... until the operation
// runs without meeting a failure. Each run starts from a copy of one fixture book and checks:
// the answer is PB_OK or PB_ERROR; once the book is closed, no object the proxy handed out is
// still referenced and no buffer is left; the book passes the integrity check and opens again;
// an operation that commits once changed nothing when it answered PB_ERROR; an operation that
// answered PB_OK left the same book as a run without failure (a failure is never reported as
// success); and every operation changed at most the entries it was given, plus new ones.
// Each SetProps is also run answering S_OK with one of its values refused in the problem
// array (as the book does for a value over its size limit): the operation answers PB_ERROR and
// the book is unchanged.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <map>

#include "driver_book.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/wab_reliability/rel_util.h"

namespace qarn::test {
namespace {

struct Fixture {
  HeapId root, a, b, c0, c1, c2;
};

using Ids = std::vector<HeapId*>;

struct Sweep {
  std::string name;
  std::function<LONG(COutlkExprPbFile&, Fixture&)> run;
  bool single_commit;  // PB_ERROR means nothing was written
  std::function<std::vector<HeapId*>(Fixture&)> may_change;
  // Entries a PB_OK answer may leave behind after a failed call: DeleteFolder does not
  // consult the removal of the lists inside the folder, so those may stay, at level 1.
  std::function<std::vector<HeapId*>(Fixture&)> may_survive = [](Fixture&) { return Ids{}; };
};

LONG Read(COutlkExprPbFile& d, HeapId& folder, HeapId& id) {
  HeapRecord r;
  SELECTION s = SEL_UNTAGGED;
  ACCESS acc = ACC_READWRITE;
  char* notes = nullptr;
  const LONG rc = d.ReadRecord(folder.get(), id.get(), 0, r.get(), &s, &acc, &notes);
  std::free(notes);
  return rc;
}

int CALLBACK AnyRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR) { return 1; }
int CALLBACK AnyFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR) { return 1; }

std::vector<Sweep> Sweeps() {
  auto none = [](Fixture&) { return Ids{}; };
  auto record = [](int given) {
    return [given](COutlkExprPbFile& d, HeapId& folder) {
      HeapRecord r;
      r.Set(qarnoe::kFieldSurname, "New" + std::to_string(given)).Set(qarnoe::kFieldName, "Entry");
      r.Set(qarnoe::kFieldAnniv1, "19800102");
      HeapId out;
      return d.CreateRecord(folder.get(), r.get(), out.get(), "notes");
    };
  };
  return {
      {"CreateRecord into the root", [record](COutlkExprPbFile& d, Fixture& f) { return record(1)(d, f.root); },
       false, none},
      {"CreateRecord into a list", [record](COutlkExprPbFile& d, Fixture& f) { return record(2)(d, f.a); },
       false, [](Fixture& f) { return Ids{&f.a}; }},
      {"UpdateRecord",
       [](COutlkExprPbFile& d, Fixture& f) {
         HeapRecord r;
         r.Set(qarnoe::kFieldSurname, "Changed").Set(qarnoe::kFieldCompany, "Acme");
         return d.UpdateRecord(f.root.get(), f.c0.get(), r.get(), nullptr);
       },
       true, [](Fixture& f) { return Ids{&f.c0}; }},
      {"DeleteRecord from the root",
       [](COutlkExprPbFile& d, Fixture& f) { return d.DeleteRecord(f.root.get(), f.c1.get()); },
       true, [](Fixture& f) { return Ids{&f.c1, &f.a}; }},
      {"DeleteRecord from a list",
       [](COutlkExprPbFile& d, Fixture& f) { return d.DeleteRecord(f.a.get(), f.c1.get()); }, true,
       [](Fixture& f) { return Ids{&f.a}; }},
      {"TagRecord",
       [](COutlkExprPbFile& d, Fixture& f) { return d.TagRecord(f.root.get(), f.c0.get(), SEL_UNTAGGED); },
       true, [](Fixture& f) { return Ids{&f.c0}; }},
      {"MoveRecord between lists",
       [](COutlkExprPbFile& d, Fixture& f) { return d.MoveRecord(f.c1.get(), f.a.get(), f.b.get()); },
       false, [](Fixture& f) { return Ids{&f.a, &f.b}; }},
      {"CopyRecord into a list",
       [](COutlkExprPbFile& d, Fixture& f) { return d.CopyRecord(f.c0.get(), f.root.get(), f.b.get()); },
       true, [](Fixture& f) { return Ids{&f.b}; }},
      {"CopyRecord into the root",
       [](COutlkExprPbFile& d, Fixture& f) { return d.CopyRecord(f.c0.get(), f.root.get(), f.root.get()); },
       false, none},
      {"CreateFolder at level 1",
       [](COutlkExprPbFile& d, Fixture& f) {
         char name[] = "New list";
         HeapId out;
         return d.CreateFolder(f.root.get(), FOLDER_GENERIC, name, out.get());
       },
       false, none},
      {"CreateFolder in a list",
       [](COutlkExprPbFile& d, Fixture& f) {
         char name[] = "New nested list";
         HeapId out;
         return d.CreateFolder(f.a.get(), FOLDER_GENERIC, name, out.get());
       },
       false, [](Fixture& f) { return Ids{&f.a}; }},
      {"RenameFolder",
       [](COutlkExprPbFile& d, Fixture& f) {
         char name[] = "Renamed";
         return d.RenameFolder(f.b.get(), name);
       },
       true, [](Fixture& f) { return Ids{&f.b}; }},
      {"DeleteFolder with a list in it",
       [](COutlkExprPbFile& d, Fixture& f) { return d.DeleteFolder(f.root.get(), f.a.get()); }, false,
       [](Fixture& f) { return Ids{&f.a, &f.b}; }, [](Fixture& f) { return Ids{&f.b}; }},
      {"EmptyFolder", [](COutlkExprPbFile& d, Fixture& f) { return d.EmptyFolder(f.a.get()); }, false,
       [](Fixture& f) { return Ids{&f.a}; }},
      {"ReadRecord", [](COutlkExprPbFile& d, Fixture& f) { return Read(d, f.root, f.c0); }, true, none},
      {"ReadRecord by index in a list",
       [](COutlkExprPbFile& d, Fixture& f) {
         HeapId none_id;
         return Read(d, f.b, none_id);
       },
       true, none},
      {"GetFolderRecordCount",
       [](COutlkExprPbFile& d, Fixture& f) {
         ULONG n = 0;
         return d.GetFolderRecordCount(f.a.get(), &n);
       },
       true, none},
      {"EnumRecords",
       [](COutlkExprPbFile& d, Fixture& f) { return d.EnumRecords(3, f.root.get(), AnyRecord, 0); },
       true, none},
      {"EnumFolders", [](COutlkExprPbFile& d, Fixture&) { return d.EnumFolders(AnyFolder, 0); }, true, none},
      {"GetFolderID",
       [](COutlkExprPbFile& d, Fixture&) {
         char name[] = "Close friends";  // level n + 1 finds a folder reported at level n
         HeapId out;
         return d.GetFolderID(name, 3, out.get());
       },
       true, none},
  };
}

// The address-book calls that can be made to fail: not reference counting, not freeing, not
// the notification sink (it runs on the library's thread, at its own moments).
bool Failable(const ProxyCall& c) {
  return c.iface != "IMAPIAdviseSink" && c.method != "AddRef" && c.method != "Release" &&
         c.method != "QueryInterface" && c.method != "FreeBuffer";
}

// The lines of `a` missing from `b`, and the other way round.
std::string Diff(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& t) {
    std::set<std::string> out;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) nl = t.size();
      out.insert(t.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  };
  const std::set<std::string> la = lines(a), lb = lines(b);
  std::string d;
  for (const std::string& l : la)
    if (lb.count(l) == 0) d += "- " + l + "\n";
  for (const std::string& l : lb)
    if (la.count(l) == 0) d += "+ " + l + "\n";
  return d;
}

std::string Shape(const BookPrint& p) {
  std::string s;
  for (const auto& [id, e] : p) {
    s += id + " " + std::to_string(e.type) + " members " + std::to_string(e.members.size()) + ":";
    for (const auto& [tag, v] : e.props) {
      if (tag == PR_LAST_MODIFICATION_TIME || tag == PR_CREATION_TIME) continue;
      s += " " + std::to_string(tag) + "=" + v;
    }
    s += "\n";
  }
  return s;
}

class FailureSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    book_ = std::make_unique<DriverBook>(true, "template.wab");
    f_.a = book_->NewList("Friends");
    f_.b = book_->NewList("Close friends", &f_.a);
    f_.c0 = book_->NewContact("Jean", "Martin");
    f_.c1 = book_->NewContact("Anne", "Durand", &f_.a);
    f_.c2 = book_->NewContact("Paul", "Petit", &f_.b);
    ASSERT_EQ(book_->d().CloseBook(), PB_OK);
    ASSERT_EQ(book_->proxy().LiveObjects(), 0);
  }

  // A copy of the template; the driver opened on it through the proxy.
  std::string Copy(int n) {
    const std::string path = book_->host().Book("run" + std::to_string(n) + ".wab");
    EXPECT_TRUE(rel::CopyFile(book_->path(), path));
    return path;
  }
  BookPrint PrintOf(const std::string& path) {
    std::string p = path;
    EXPECT_EQ(book_->d().OpenBook(nullptr, p.data()), PB_OK) << path;
    BookPrint out = book_->Print();
    book_->d().CloseBook();
    return out;
  }

  std::unique_ptr<DriverBook> book_;
  Fixture f_;
  int runs_ = 0;
};

TEST_F(FailureSweep, EveryCallOfEveryOperationFailsOnceAndIsAnsweredCleanly) {
  WabProxy& proxy = book_->proxy();
  const BookPrint original = PrintOf(book_->path());
  size_t total_runs = 0, errors = 0, survivors = 0, refusals = 0;
  for (const Sweep& sweep : Sweeps()) {
    SCOPED_TRACE(sweep.name);
    // A clean run: the calls the operation makes, and the book it leaves.
    const std::string clean = Copy(runs_++);
    {
      COutlkExprPbFile d;
      std::string p = clean;
      ASSERT_EQ(d.OpenBook(nullptr, p.data()), PB_OK);
      proxy.ClearLog();
      ASSERT_EQ(sweep.run(d, f_), PB_OK);
      std::vector<ProxyCall> log = proxy.TakeLog();
      d.CloseBook();
      std::vector<ProxyCall> calls;
      for (const ProxyCall& c : log)
        if (Failable(c)) calls.push_back(c);
      ASSERT_FALSE(calls.empty());
      const BookPrint done = PrintOf(clean);

      std::set<std::string> allowed;
      for (HeapId* id : sweep.may_change(f_)) allowed.insert(id->Hex());
      // Sweep k over the calls; each run counts occurrences from the operation's start. A
      // SetProps is run once more answering S_OK with a value refused in its problem array.
      std::vector<std::pair<size_t, bool>> failures;  // call, refused value
      for (size_t k = 0; k < calls.size(); ++k) failures.push_back({k, false});
      for (size_t k = 0; k < calls.size(); ++k)
        if (calls[k].method == "SetProps") failures.push_back({k, true});
      for (const auto& [k, refused] : failures) {
        SCOPED_TRACE("failing call " + std::to_string(k + 1) + " of " +
                     std::to_string(calls.size()) + ": " + calls[k].iface + "::" +
                     calls[k].method + (refused ? " (a value refused)" : ""));
        ULONG occurrence = 0;
        for (size_t i = 0; i <= k; ++i)
          if (calls[i].iface == calls[k].iface && calls[i].method == calls[k].method) ++occurrence;
        const std::string path = Copy(runs_++);
        LONG rc;
        {
          COutlkExprPbFile run;
          std::string p = path;
          ASSERT_EQ(run.OpenBook(nullptr, p.data()), PB_OK);
          if (refused) {
            proxy.FailCall(calls[k].iface.c_str(), "SetProps.problem", MAPI_E_STRING_TOO_LONG,
                           occurrence);
          } else {
            proxy.FailCall(calls[k].iface.c_str(), calls[k].method.c_str(),
                           MAPI_E_NOT_ENOUGH_MEMORY, occurrence);
          }
          rc = sweep.run(run, f_);
          proxy.ClearFailures();
          EXPECT_TRUE(rc == PB_OK || rc == PB_ERROR) << rc;
          run.CloseBook();
        }
        EXPECT_EQ(proxy.LiveObjects(), 0) << "objects still referenced at CloseBook";
        EXPECT_EQ(proxy.OutstandingBuffers(), 0) << "buffers left at CloseBook";
        ASSERT_EQ(rel::Integrity(path), "ok");
        const BookPrint after = PrintOf(path);
        if (refused) {
          ++refusals;
          EXPECT_EQ(rc, PB_ERROR) << "a refused value reported as stored";
        }
        if (rc == PB_OK) {
          BookPrint trimmed = after;
          if (Shape(after) != Shape(done)) {
            for (HeapId* id : sweep.may_survive(f_)) trimmed.erase(id->Hex());
            if (Shape(trimmed) == Shape(done)) ++survivors;
          }
          EXPECT_TRUE(Shape(trimmed) == Shape(done))
              << "answered PB_OK with another result:\n" << Diff(Shape(done), Shape(after));
        } else {
          ++errors;
          // Every operation sets its values before its first save: a refused one leaves nothing.
          if (sweep.single_commit || refused) {
            EXPECT_TRUE(Shape(after) == Shape(original))
                << "answered PB_ERROR and changed the book:\n" << Diff(Shape(original), Shape(after));
          }
        }
        for (const std::string& id : DriverBook::Changed(original, after)) {
          if (allowed.count(id) == 0 && original.count(id) != 0) {
            ADD_FAILURE() << "changed an entry it was not given: " << id;
          }
        }
        unlink(path.c_str());
        ++total_runs;
      }
    }
  }
  std::printf("failure sweep: %zu runs with one failed address-book call (%zu of them a value "
              "refused by SetProps), %zu answered PB_ERROR, %zu answered PB_OK leaving an inner "
              "list behind (DeleteFolder)\n",
              total_runs, refusals, errors, survivors);
}

TEST_F(FailureSweep, OpenBookWithAFailedCallLeavesNothingBehind) {
  WabProxy& proxy = book_->proxy();
  const std::string path = Copy(runs_++);
  std::vector<ProxyCall> calls;
  {
    COutlkExprPbFile d;
    std::string p = path;
    proxy.ClearLog();
    ASSERT_EQ(d.OpenBook(nullptr, p.data()), PB_OK);
    for (const ProxyCall& c : proxy.TakeLog())
      if (Failable(c)) calls.push_back(c);
    d.CloseBook();
  }
  ASSERT_FALSE(calls.empty());
  for (size_t k = 0; k < calls.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k + 1) + ": " + calls[k].iface + "::" +
                 calls[k].method);
    ULONG occurrence = 0;
    for (size_t i = 0; i <= k; ++i)
      if (calls[i].iface == calls[k].iface && calls[i].method == calls[k].method) ++occurrence;
    {
      COutlkExprPbFile d;
      std::string p = path;
      proxy.FailCall(calls[k].iface.c_str(), calls[k].method.c_str(), MAPI_E_NOT_ENOUGH_MEMORY,
                     occurrence);
      const LONG rc = d.OpenBook(nullptr, p.data());
      proxy.ClearFailures();
      EXPECT_TRUE(rc == PB_OK || rc == PB_ERROR) << rc;
      d.CloseBook();
    }
    EXPECT_EQ(proxy.LiveObjects(), 0);
    EXPECT_EQ(proxy.OutstandingBuffers(), 0);
  }
  EXPECT_EQ(rel::Integrity(path), "ok");
}

}  // namespace
}  // namespace qarn::test
