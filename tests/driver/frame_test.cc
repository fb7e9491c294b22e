// The driver frame, linked: capability table, fixed operations, OE5 flag, CopyEntryID,
// FreeProws, the destructor and the module entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fakes.h"
#include "src/host/afx.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace {

using qarn::test::DefaultSettings;
using qarn::test::MakeStaticDriver;
using qarn::test::RegistrySettings;
using qarn::test::TestHost;
using Peer = DriverTestPeer;

// A registry that names no address-book library: the frame does not need one.
RegistrySettings NoLibrary(uint32_t version = 5) {
  // The library path stays unset, so no book can be opened through these settings. The default
  // version, 5, is the lowest that turns the OE5 flag on.
  RegistrySettings settings;
  settings.mail_client_version = version;
  return settings;
}

// Names must match exactly: another case, a space at either end, a prefix or a longer name all
// answer PB_FALSE. No book is opened, so the answers do not depend on one.
TEST(CapabilityTest, AnswersFromTheTable) {
  TestHost host(NoLibrary());
  auto driver = MakeStaticDriver();
  const struct {
    const char* name;
    LONG answer;
  } cases[] = {
      {"OpenBook", PB_OK},
      {"SetOwner", PB_FALSE},
      {"CreateBook", PB_OK},
      {"GetMapping", PB_OK},
      {"GetAvailableFields", PB_OK},
      {"CloseBook", PB_OK},
      {"GetFolderID", PB_OK},
      {"EnumFolders", PB_OK},
      {"CreateFolder", PB_OK},
      {"DeleteFolder", PB_OK},
      {"RenameFolder", PB_OK},
      {"EmptyFolder", PB_OK},
      {"GetFolderRecordCount", PB_OK},
      {"ReadRecord", PB_OK},
      {"CreateRecord", PB_OK},
      {"UpdateRecord", PB_OK},
      {"DeleteRecord", PB_OK},
      {"MoveRecord", PB_OK},
      {"CopyRecord", PB_OK},
      {"TagRecord", PB_OK},
      {"SetRecordAccess", PB_FALSE},
      {"GetRecordState", PB_OK},  // no such operation, answered all the same
      {"GetFileInfo", PB_FALSE},  // not in the table
      {"OnMapTableChanged", PB_FALSE},
      {"EnumRecords", PB_FALSE},  // not in the table either
      {"openbook", PB_FALSE},
      {"OPENBOOK", PB_FALSE},
      {"OpenBook ", PB_FALSE},
      {" OpenBook", PB_FALSE},
      {"OpenBookX", PB_FALSE},
      {"Open", PB_FALSE},
      {"", PB_FALSE},
  };
  for (const auto& c : cases) {
    // The quotes make the empty name and the ones with spaces readable in a failure message.
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    // A copy, because the operation takes a non-const char pointer and the table holds literals.
    std::string name = c.name;
    EXPECT_EQ(driver->IsFunctionAvailable(name.data()), c.answer);
  }
  EXPECT_EQ(driver->IsFunctionAvailable(nullptr), PB_FALSE);
}

TEST(FixedOperationsTest, NotSupportedWhateverTheArguments) {
  TestHost host(NoLibrary());
  auto driver = MakeStaticDriver();
  char owner[] = "someone";
  _FILE_INFO info;
  // Fills the record with a known pattern: if nothing is written, the four bytes of cbSize still
  // read 0x5A5A5A5A.
  std::memset(&info, 0x5A, sizeof info);
  _PB_ENTRY_ID a{}, b{};
  EXPECT_EQ(driver->SetOwner(nullptr, 0), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver->SetOwner(owner, 'x'), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver->GetFileInfo(nullptr), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver->GetFileInfo(&info), PB_NOT_SUPPORTED);
  EXPECT_EQ(info.cbSize, 0x5A5A5A5Au) << "the record is not touched";
  EXPECT_EQ(driver->SetRecordAccess(nullptr, nullptr, ACC_READONLY), PB_NOT_SUPPORTED);
  EXPECT_EQ(driver->SetRecordAccess(&a, &b, ACC_READWRITE), PB_NOT_SUPPORTED);
  EXPECT_STREQ(owner, "someone");
}

// GetMapping hands out the driver's own table, not a copy, so a host edits the mapping in place.
// The notification that follows must neither rebuild the table nor move it to another address.
TEST(FixedOperationsTest, OnMapTableChangedKeepsTheHostsChanges) {
  TestHost host(NoLibrary());
  auto driver = MakeStaticDriver();
  _MAPTABLE* table = nullptr;
  ASSERT_EQ(driver->GetMapping(&table, 0), PB_OK);
  ASSERT_EQ(table, Peer::mapping(*driver));
  table->aMap[66] = 3;
  // Copied by value after the edit, so the comparison below finds a lost edit as well as a change
  // to any other entry.
  const _MAPTABLE before = *table;
  driver->OnMapTableChanged();
  _MAPTABLE* again = nullptr;
  ASSERT_EQ(driver->GetMapping(&again, 0), PB_OK);
  EXPECT_EQ(again, table);
  EXPECT_EQ(std::memcmp(again, &before, sizeof before), 0);
}

// The flag is 1 from version 5 upwards, and 0 below that or when the version is absent. The value
// with all bits set must count as a large number; compared as signed it would be -1 and give 0.
TEST(OE5FlagTest, FromTheMailClientVersion) {
  const struct {
    const char* name;
    std::optional<uint32_t> version;
    int oe5;
  } cases[] = {{"absent", std::nullopt, 0}, {"4", 4, 0},   {"5", 5, 1},
               {"6", 6, 1},                 {"100", 100, 1}, {"all bits (unsigned)", 0xFFFFFFFFu, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrySettings settings;
    settings.mail_client_version = c.version;
    // The host has to exist before the driver is made, because the flag is checked straight after
    // construction, with no other call in between.
    TestHost host(settings);
    auto driver = MakeStaticDriver();
    EXPECT_EQ(Peer::oe5(*driver), c.oe5);
  }
}

// A driver can be built with no library named. The mapping and the catalogue exist from the start,
// while whatever belongs to an open book is null, zero or empty.
TEST(ConstructionTest, FieldsAfterConstruction) {
  TestHost host(NoLibrary());
  auto driver = MakeStaticDriver();
  EXPECT_EQ(Peer::wab_library(*driver), nullptr) << "no library named";
  EXPECT_EQ(Peer::addr_book(*driver), nullptr);
  EXPECT_EQ(Peer::wab_object(*driver), nullptr);
  EXPECT_EQ(Peer::advise_sink(*driver), nullptr);
  EXPECT_EQ(Peer::advise_connection(*driver), 0u);
  EXPECT_EQ(Peer::named_props_resolved(*driver), 0);
  EXPECT_TRUE(Peer::visited(*driver).empty());
  EXPECT_NE(Peer::mapping(*driver), nullptr);
  EXPECT_NE(Peer::catalogue(*driver), nullptr);
}

// The fakes are declared outside the inner block so that they outlive the driver. Its end runs the
// destructor without any CloseBook, and both counts going from 1 to 0 means one release each.
TEST(ConstructionTest, DestructorClosesABookLeftOpen) {
  TestHost host(NoLibrary());
  qarn::test::FakeAddrBook book;
  qarn::test::FakeWabObject wab;
  {
    auto driver = MakeStaticDriver();
    // The peer gives access to the field itself, so this assignment puts the fake in place as if a
    // book had been opened. The driver takes over the fake's single starting reference.
    Peer::addr_book(*driver) = &book;
    Peer::wab_object(*driver) = &wab;
  }
  EXPECT_EQ(book.references, 0u) << "the address book was released";
  EXPECT_EQ(wab.references, 0u) << "the WAB object was released";
}

// Takes the whole array whatever cb says, so zeros inside the id and the unused tail are compared
// too.
std::string Bytes(const _PB_ENTRY_ID& id) {
  return std::string(reinterpret_cast<const char*>(id.ab), sizeof id.ab);
}

// An id holds at most 256 bytes. A refused copy does not keep the old contents: the target ends
// with length 0 and all its bytes zero.
TEST(CopyEntryIDTest, ZeroFilledCopies) {
  BYTE source[300];
  // Gives 1, 2, 3 and so on; the cast wraps at index 255, so the last byte of the longest id
  // accepted is 0 and the ones before it are not.
  for (int i = 0; i < 300; ++i) source[i] = static_cast<BYTE>(i + 1);
  const struct {
    const char* name;
    ULONG cb;
    BYTE* lpb;
    bool copied;
  } cases[] = {
      {"empty with null bytes", 0, nullptr, true},
      {"empty with bytes", 0, source, true},
      {"three bytes", 3, source, true},
      {"256 bytes", 256, source, true},
      {"257 bytes refused", 257, source, false},
      {"far too long refused", 0xFFFFFFFFu, source, false},
      {"bytes missing", 3, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _PB_ENTRY_ID target;
    // Stale contents that are neither zero nor source bytes at the start, so a tail left unfilled
    // shows up.
    std::memset(&target, 0xEE, sizeof target);
    EXPECT_EQ(CopyEntryID(&target, SBinary{c.cb, c.lpb}), c.copied);
    // With three bytes, cb is 3 and the array is 1, 2, 3 and then 253 zeros; with 257 the copy is
    // refused, so cb is 0 and 256 zeros are expected.
    const ULONG kept = c.copied ? c.cb : 0;
    EXPECT_EQ(target.cb, kept);
    std::string expected(256, '\0');
    if (kept > 0) std::memcpy(expected.data(), c.lpb, kept);
    EXPECT_EQ(Bytes(target), expected) << "the bytes, then zeros to the end";
  }
  // Two copies of one value compare equal as whole records.
  _PB_ENTRY_ID first, second;
  // The two targets start with different contents, so any byte that the copy left unwritten would
  // make the records differ.
  std::memset(&first, 0x11, sizeof first);
  std::memset(&second, 0x22, sizeof second);
  ASSERT_TRUE(CopyEntryID(&first, SBinary{3, source}));
  ASSERT_TRUE(CopyEntryID(&second, SBinary{3, source}));
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_FALSE(CopyEntryID(nullptr, SBinary{3, source}));
}

// The driver frees through its WAB object, so a fake put in that place logs each buffer and the
// order in which they go.
TEST(FreeProwsTest, FreesEachPropertyArrayThenTheSet) {
  TestHost host(NoLibrary());
  auto driver = MakeStaticDriver();
  qarn::test::FakeWabObject wab;
  Peer::wab_object(*driver) = &wab;

  void* buffer = nullptr;
  ASSERT_EQ(wab.AllocateBuffer(CbNewSRowSet(3), &buffer), S_OK);
  auto* rows = static_cast<SRowSet*>(buffer);
  rows->cRows = 3;
  void* props = nullptr;
  ASSERT_EQ(wab.AllocateBuffer(sizeof(SPropValue), &props), S_OK);
  // Only the middle row gets a property array. Rows 0 and 2 keep the null pointers of the zeroed
  // allocation and must be passed over without a call to FreeBuffer.
  rows->aRow[1].lpProps = static_cast<SPropValue*>(props);
  Peer::FreeProws(*driver, rows);
  // The array comes first because the set holds the only pointer to it that FreeProws can follow.
  EXPECT_EQ(wab.freed, (std::vector<void*>{props, rows}));

  // Rows whose property arrays are null: only the set is freed.
  wab.freed.clear();
  ASSERT_EQ(wab.AllocateBuffer(CbNewSRowSet(2), &buffer), S_OK);
  rows = static_cast<SRowSet*>(buffer);
  rows->cRows = 2;
  Peer::FreeProws(*driver, rows);
  EXPECT_EQ(wab.freed, (std::vector<void*>{rows}));

  Peer::wab_object(*driver) = nullptr;  // the fake is not the driver's to release
}

// The module entry, as the loader runs it for the linked driver.
class ModuleEntryTest : public ::testing::Test {
 protected:
  // The module state is shared by the whole process, so the handle is cleared before and after
  // each test; one left behind would decide which branch the next attach takes.
  void SetUp() override { AfxGetModuleState()->m_hCurrentResourceHandle = nullptr; }
  void TearDown() override { AfxGetModuleState()->m_hCurrentResourceHandle = nullptr; }
  // Any non-null value stands for the driver module here.
  HINSTANCE module_ = reinterpret_cast<HINSTANCE>(&module_);
};

// Attaching fills an empty handle with that of qarnres.dll, after which strings can be loaded;
// detaching empties it again. The thread notifications in between only have to report success.
TEST_F(ModuleEntryTest, WithoutAResourceHandleTheHostResourcesBecomeIt) {
  const HMODULE res = GetModuleHandleA("qarnres.dll");
  ASSERT_NE(res, nullptr) << "linked with the driver, so already in the process";
  ASSERT_TRUE(qarn::test::RunModuleEntry(DLL_PROCESS_ATTACH, module_));
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, res);
  std::string root;
  EXPECT_TRUE(AfxLoadString(IDS_ROOT_FOLDER_NAME, root));
  EXPECT_EQ(root, "Carnet d'adresses");
  EXPECT_TRUE(qarn::test::RunModuleEntry(DLL_THREAD_ATTACH, module_));
  EXPECT_TRUE(qarn::test::RunModuleEntry(DLL_THREAD_DETACH, module_));

  ASSERT_TRUE(qarn::test::RunModuleEntry(DLL_PROCESS_DETACH, module_));
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, nullptr)
      << "the handle this module set goes with it";
  // With the handle gone the same string can no longer be found, which shows that the first load
  // really went through it.
  EXPECT_FALSE(AfxLoadString(IDS_ROOT_FOLDER_NAME, root));
}

// Attach must not replace a handle that is already set, and detach must clear only one that the
// module set itself.
TEST_F(ModuleEntryTest, AnApplicationsResourceHandleIsLeftAlone) {
  // An arbitrary address that is only compared, as no resource is loaded through it in this test.
  const HINSTANCE own = reinterpret_cast<HINSTANCE>(0x1000);
  AfxGetModuleState()->m_hCurrentResourceHandle = own;
  ASSERT_TRUE(qarn::test::RunModuleEntry(DLL_PROCESS_ATTACH, module_));
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, own);
  ASSERT_TRUE(qarn::test::RunModuleEntry(DLL_PROCESS_DETACH, module_));
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, own);
}

// A null module makes the attach report failure, and the resource handle must still be empty
// afterwards.
TEST_F(ModuleEntryTest, AttachFailsWithoutAModule) {
  EXPECT_FALSE(qarn::test::RunModuleEntry(DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(AfxGetModuleState()->m_hCurrentResourceHandle, nullptr);
}

}  // namespace
