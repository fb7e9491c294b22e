// The driver's C interface as the class of the platform compiler's layout uses it: the core
// library loaded, each operation reached by name, a driver object on a real book.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/c_interface/qarnoe_core.h"
#include "tests/support/host/test_host.h"

namespace {

// Loads the core afresh for each test and unloads it afterwards. Everything obtained from the
// core, whether function pointers, driver objects or notes, must therefore be finished with before
// TearDown runs.
class CInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qarn::test::KeepLibraryMapped(qarn::test::kWabLibraryPath));
    core_ = LoadLibraryA(QARN_TEST_CORE_LIBRARY);
    // A failure here skips the test body, but TearDown still runs, which is why it checks core_
    // for null before freeing it.
    ASSERT_NE(core_, nullptr) << QarnLoaderErrorText();
  }
  void TearDown() override {
    if (core_ != nullptr) FreeLibrary(core_);
  }

  // The core's function of that name, as its declaration types it; the test fails without it.
  template <typename Function>
  Function Get(const char* name) {
    // The check is an EXPECT because the ASSERT macros need a function that returns void, and this
    // one has to return the pointer.
    Function function = ProcAddress<Function>(core_, name);
    EXPECT_NE(function, nullptr) << name << " is not exported";
    return function;
  }

  // Being a member of the fixture, the host is built before SetUp loads the core and destroyed
  // after TearDown has unloaded it.
  qarn::test::TestHost host_;
  HMODULE core_ = nullptr;
};

// The declaration gives only the type: the test links no core, it loads one.
#define CORE(name) Get<decltype(&name)>(#name)

// Passes a null handle to each operation. Most answer PB_ERROR, but closing succeeds, since there
// is nothing to close, and the operations that no driver supports keep their PB_NOT_SUPPORTED. The
// capability question answers PB_FALSE even for "OpenBook", which a real driver object reports as
// available.
TEST_F(CInterface, NullHandleAnswersAsADriverWithoutABook) {
  _PB_ENTRY_ID id{};
  tagRecordDataFile record{};
  char text[] = "OpenBook";
  // A start value other than zero, so that even a write of 0 by GetFolderRecordCount would show in
  // the check at the end.
  ULONG count = 7;
  struct Case {
    const char* name;
    LONG got;
    LONG expected;
  };
  // The calls themselves run here, in the order written, while the array is being initialised; the
  // loop below only compares the stored results.
  const Case cases[] = {
      {"IsFunctionAvailable", CORE(QarnPbIsFunctionAvailable)(nullptr, text), PB_FALSE},
      {"OpenBook", CORE(QarnPbOpenBook)(nullptr, nullptr, text), PB_ERROR},
      {"SetOwner", CORE(QarnPbSetOwner)(nullptr, text, 1), PB_NOT_SUPPORTED},
      {"CreateBook", CORE(QarnPbCreateBook)(nullptr, nullptr, text), PB_ERROR},
      {"GetMapping", CORE(QarnPbGetMapping)(nullptr, nullptr, 0), PB_ERROR},
      {"GetAvailableFields", CORE(QarnPbGetAvailableFields)(nullptr, nullptr), PB_ERROR},
      {"CloseBook", CORE(QarnPbCloseBook)(nullptr), PB_OK},
      {"GetFileInfo", CORE(QarnPbGetFileInfo)(nullptr, nullptr), PB_NOT_SUPPORTED},
      {"GetFolderID", CORE(QarnPbGetFolderID)(nullptr, text, 1, &id), PB_ERROR},
      {"EnumFolders", CORE(QarnPbEnumFolders)(nullptr, nullptr, 0), PB_ERROR},
      {"CreateFolder", CORE(QarnPbCreateFolder)(nullptr, &id, FOLDER_GENERIC, text, &id),
       PB_ERROR},
      {"DeleteFolder", CORE(QarnPbDeleteFolder)(nullptr, &id, &id), PB_ERROR},
      {"RenameFolder", CORE(QarnPbRenameFolder)(nullptr, &id, text), PB_ERROR},
      {"EmptyFolder", CORE(QarnPbEmptyFolder)(nullptr, &id), PB_ERROR},
      {"GetFolderRecordCount", CORE(QarnPbGetFolderRecordCount)(nullptr, &id, &count), PB_ERROR},
      {"EnumRecords", CORE(QarnPbEnumRecords)(nullptr, 1, &id, nullptr, 0), PB_ERROR},
      {"ReadRecord",
       CORE(QarnPbReadRecord)(nullptr, &id, &id, 0, &record, nullptr, nullptr, nullptr),
       PB_ERROR},
      {"CreateRecord", CORE(QarnPbCreateRecord)(nullptr, &id, &record, &id, nullptr), PB_ERROR},
      {"UpdateRecord", CORE(QarnPbUpdateRecord)(nullptr, &id, &id, &record, nullptr), PB_ERROR},
      {"DeleteRecord", CORE(QarnPbDeleteRecord)(nullptr, &id, &id), PB_ERROR},
      {"MoveRecord", CORE(QarnPbMoveRecord)(nullptr, &id, &id, &id), PB_ERROR},
      {"CopyRecord", CORE(QarnPbCopyRecord)(nullptr, &id, &id, &id), PB_ERROR},
      {"TagRecord", CORE(QarnPbTagRecord)(nullptr, &id, &id, SEL_TAGGED), PB_ERROR},
      {"SetRecordAccess", CORE(QarnPbSetRecordAccess)(nullptr, &id, &id, ACC_READONLY),
       PB_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // These three return nothing, so the test can only show that they come back from a null
  // argument.
  CORE(QarnPbOnMapTableChanged)(nullptr);
  CORE(QarnPbFileDelete)(nullptr);
  CORE(QarnPbFreeNotes)(nullptr);
  EXPECT_EQ(count, 7u) << "nothing written";
  EXPECT_EQ(id.cb, 0u) << "nothing written";
}

// The enumeration passes value through untouched; here it carries the address of the caller's int.
// Records with other names are not counted, so whatever else the book lists does not disturb the
// result.
int CALLBACK CountRecord(tagRecordDataFile* record, _PB_ENTRY_ID*, SELECTION*, LONG_PTR value) {
  if (std::strcmp(record->NAME, "Family") == 0) ++*reinterpret_cast<int*>(value);
  return 1;
}

// Takes one record through creation, reading and enumeration, using only functions looked up by
// name. The zeroed root id names the folder in all three calls, and entry carries the new record's
// id from CreateRecord to ReadRecord.
TEST_F(CInterface, ABookThroughTheInterfaceWithLongNotesFreedByTheCore) {
  QarnPbFile* file = CORE(QarnPbFileNew)();
  ASSERT_NE(file, nullptr);
  std::string book = host_.Book();
  EXPECT_EQ(CORE(QarnPbCreateBook)(file, nullptr, book.data()), PB_OK);
  _PB_ENTRY_ID root{};
  _PB_ENTRY_ID entry{};
  tagRecordDataFile record{};
  std::strcpy(record.NAME, "Family");
  const std::string notes(300, 'n');  // longer than the record's NOTES field
  EXPECT_EQ(CORE(QarnPbCreateRecord)(file, &root, &record, &entry, notes.c_str()), PB_OK);

  tagRecordDataFile read{};
  SELECTION selection = SEL_UNTAGGED;
  ACCESS access = ACC_READONLY;
  char* long_notes = nullptr;
  EXPECT_EQ(CORE(QarnPbReadRecord)(file, &root, &entry, 0, &read, &selection, &access,
                                   &long_notes),
            PB_OK);
  // Fatal, because building a std::string from a null pointer on the next line would be undefined.
  ASSERT_NE(long_notes, nullptr);
  EXPECT_EQ(std::string(long_notes), notes);
  CORE(QarnPbFreeNotes)(long_notes);  // the leak checker sees it freed by the core's runtime

  int named = 0;
  EXPECT_EQ(CORE(QarnPbEnumRecords)(file, 1, &root, CountRecord, reinterpret_cast<LONG_PTR>(&named)),
            PB_OK);
  // Exactly 1 rules out both a record that was missed and one that was reported twice.
  EXPECT_EQ(named, 1);
  EXPECT_EQ(CORE(QarnPbCloseBook)(file), PB_OK);
  // Deleted after the book is closed and before TearDown, because the code that destroys the
  // object lies in the library being unloaded.
  CORE(QarnPbFileDelete)(file);
}

}  // namespace
