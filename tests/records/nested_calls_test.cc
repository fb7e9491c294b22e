// A host calling the driver from inside its EnumRecords callback: reads, lookups, nested walks
// and writes work, and the outer walk delivers exactly what it would have (its table is a
// snapshot of the folder; a write changes only contacts already delivered or new ones), with
// the record, identifier and selection it handed out unchanged by the nested call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/mapping/field_table.h"
#include "tests/folders/book_fixture.h"
#include "tests/records/record_walk.h"

namespace qarn::test {
namespace {

int CALLBACK AnyRecord(tagRecordDataFile*, _PB_ENTRY_ID*, SELECTION*, LONG_PTR) { return 1; }
int CALLBACK AnyFolder(FOLDERTYPES, char*, ULONG, _PB_ENTRY_ID*, int, LONG_PTR) { return 1; }

// Identifier, selection and every byte of the record, per delivery.
std::vector<std::string> Prints(const RecordWalk& walk) {
  std::vector<std::string> out;
  for (const Delivered& d : walk.records) {
    out.push_back(Describe(d.entry) + " " + std::to_string(d.selection) + " " +
                  std::string(reinterpret_cast<const char*>(d.record.get()),
                              sizeof(tagRecordDataFile)));
  }
  return out;
}

class NestedRecordCalls : public DriverBook {
 protected:
  RecordWalk Enumerate(const _PB_ENTRY_ID& folder,
                       std::function<void(const Delivered&)> nested = {}) {
    RecordWalk walk;
    walk.nested = std::move(nested);
    _PB_ENTRY_ID f = folder;
    EXPECT_EQ(d().EnumRecords(100, &f, &Collect, reinterpret_cast<LONG_PTR>(&walk)), PB_OK);
    return walk;
  }
};

TEST_F(NestedRecordCalls, CallsFromTheRecordCallbackLeaveTheOuterWalkAsItWas) {
  // Mended: CloseBook or CreateBook from the callback released (or removed) the book under
  // the walk, which went on with objects and buffers of a closed book.
  // 30 contacts (two batches), a third of them in list L, some tagged.
  const _PB_ENTRY_ID list = AddList("L");
  for (int i = 0; i < 30; ++i) {
    const _PB_ENTRY_ID c = AddNamedContact("G" + std::to_string(i), "S" + std::to_string(i));
    if (i % 3 == 0) AddMember(list, c);
    _PB_ENTRY_ID root = RootFolder(), entry = c;
    if (i % 4 == 0) {
      ASSERT_EQ(d().TagRecord(&root, &entry, SEL_UNTAGGED), PB_OK);
    }
  }
  struct Case {
    const char* name;
    std::function<void(const Delivered&)> call;
  };
  const Case cases[] = {
      {"the same walk",
       [&](const Delivered&) {
         RecordWalk inner = Enumerate(RootFolder());
         EXPECT_EQ(inner.records.size(), 30u);
         EXPECT_EQ(inner.changed_under_it, 0u);
       }},
      {"ReadRecord of the contact delivered",
       [&](const Delivered& d) {
         auto record = std::make_unique<tagRecordDataFile>();
         _PB_ENTRY_ID entry = d.entry, root = RootFolder();
         SELECTION selection = SEL_UNTAGGED;
         char* notes = nullptr;
         const LONG rc =
             this->d().ReadRecord(&root, &entry, 0, record.get(), &selection, nullptr, &notes);
         EXPECT_EQ(rc, PB_OK);
         std::free(notes);
         EXPECT_EQ(selection, d.selection);
         EXPECT_EQ(std::string(GetRecordFieldOffset(record.get(), qarnoe::kFieldSurname)),
                   std::string(GetRecordFieldOffset(d.record.get(), qarnoe::kFieldSurname)));
       }},
      {"GetFolderID and EnumFolders",
       [&](const Delivered&) {
         ExpectFolderID("L", 2, list);
         EXPECT_EQ(d().EnumFolders(&AnyFolder, 0), PB_OK);
       }},
      {"a walk of the list",
       [&](const Delivered&) {
         _PB_ENTRY_ID l = list;
         EXPECT_EQ(d().EnumRecords(100, &l, &AnyRecord, 0), PB_OK);
       }},
      {"UpdateRecord of the contact delivered, with its own record",
       [&](const Delivered& d) {
         _PB_ENTRY_ID root = RootFolder(), entry = d.entry;
         auto record = std::make_unique<tagRecordDataFile>(*d.record);
         EXPECT_EQ(this->d().UpdateRecord(&root, &entry, record.get(), nullptr), PB_OK);
       }},
      {"TagRecord of the contact delivered",
       [&](const Delivered& d) {
         _PB_ENTRY_ID root = RootFolder(), entry = d.entry;
         const SELECTION flipped = d.selection == SEL_TAGGED ? SEL_UNTAGGED : SEL_TAGGED;
         EXPECT_EQ(this->d().TagRecord(&root, &entry, flipped), PB_OK);
       }},
      {"CreateRecord into the folder walked",
       [&](const Delivered& d) {
         _PB_ENTRY_ID root = RootFolder(), made{};
         auto record = std::make_unique<tagRecordDataFile>(*d.record);
         EXPECT_EQ(this->d().CreateRecord(&root, record.get(), &made, nullptr), PB_OK);
         _PB_ENTRY_ID again = made;
         EXPECT_EQ(this->d().DeleteRecord(&root, &again), PB_OK);
       }},
      {"CloseBook, refused", [&](const Delivered&) { EXPECT_EQ(d().CloseBook(), PB_ERROR); }},
      {"CreateBook over the open book, refused",
       [&](const Delivered&) {
         std::string path = host().Book();
         EXPECT_EQ(d().CreateBook(nullptr, path.data()), PB_ERROR);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected = Prints(Enumerate(RootFolder()));
    ASSERT_EQ(expected.size(), 30u);
    const RecordWalk walk = Enumerate(RootFolder(), c.call);
    EXPECT_EQ(walk.changed_under_it, 0u) << "a nested call changed what the callback was given";
    const std::vector<std::string> got = Prints(walk);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "delivery " << i;
  }
}

}  // namespace
}  // namespace qarn::test
