// Operations that build on others reach them through the virtual table: a host (or a test)
// that overrides one sees every internal use of it.

#include <string>
#include <vector>

#include "src/mapping/field_table.h"
#include "writing_fixture.h"

namespace qarn::test {
namespace {

// Each override notes its name and then calls the base version by its qualified name. Because the
// note comes first, an outer operation stands before the ones it calls. MoveRecord, EmptyFolder
// and CreateFolder are not overridden, so they leave no entry of their own.
class Spy : public COutlkExprPbFile {
 public:
  std::vector<std::string> calls;

  LONG GetFolderRecordCount(_PB_ENTRY_ID* folder, ULONG* count) override {
    calls.push_back("GetFolderRecordCount");
    return COutlkExprPbFile::GetFolderRecordCount(folder, count);
  }
  LONG ReadRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, ULONG index,
                  tagRecordDataFile* record, SELECTION* selection, ACCESS* access,
                  char** notes) override {
    calls.push_back("ReadRecord");
    return COutlkExprPbFile::ReadRecord(folder, entry, index, record, selection, access, notes);
  }
  LONG CreateRecord(_PB_ENTRY_ID* folder, tagRecordDataFile* record, _PB_ENTRY_ID* entry,
                    const char* notes) override {
    calls.push_back("CreateRecord");
    return COutlkExprPbFile::CreateRecord(folder, record, entry, notes);
  }
  LONG UpdateRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* entry, tagRecordDataFile* record,
                    const char* notes) override {
    calls.push_back("UpdateRecord");
    return COutlkExprPbFile::UpdateRecord(folder, entry, record, notes);
  }
  LONG DeleteRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record) override {
    calls.push_back("DeleteRecord");
    return COutlkExprPbFile::DeleteRecord(folder, record);
  }
  LONG CopyRecord(_PB_ENTRY_ID* record, _PB_ENTRY_ID* source, _PB_ENTRY_ID* target) override {
    calls.push_back("CopyRecord");
    return COutlkExprPbFile::CopyRecord(record, source, target);
  }
  LONG DeleteFolder(_PB_ENTRY_ID* parent, _PB_ENTRY_ID* folder) override {
    calls.push_back("DeleteFolder");
    return COutlkExprPbFile::DeleteFolder(parent, folder);
  }
};

using Calls = std::vector<std::string>;

// Builds its own host and book because the driver object under test has to be a Spy. The book is
// opened through the proxy library, which lets a test make a chosen interface call fail.
class VirtualDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    qarn::test::KeepLibraryMapped(QARN_WAB_PATH);
    qarn::test::KeepLibraryMapped(QARN_PROXY_PATH);
    RegistrySettings settings = DefaultSettings(5);
    // Must be set before the host is built from these settings and the book is opened, or the
    // driver would not go through the proxy.
    settings.wab_dll_path = QARN_PROXY_PATH;
    host_ = std::make_unique<TestHost>(settings);
    spy_ = std::make_unique<Spy>();
    std::string path = host_->Book();
    ASSERT_EQ(spy_->OpenBook(nullptr, path.data()), PB_OK);
    proxy_ = std::make_unique<WabProxy>(QARN_PROXY_PATH);
    ASSERT_TRUE(proxy_->ok());
  }
  void TearDown() override {
    // Failures are cleared before the book is closed, so one that a test left armed cannot hit the
    // closing calls.
    proxy_->ClearFailures();
    spy_->CloseBook();
  }
  // The zeroed root identifier stands for the root folder, as it does in the CopyRecord call of
  // the first test.
  _PB_ENTRY_ID List(const char* name) {
    std::string n = name;
    _PB_ENTRY_ID root{}, id{};
    EXPECT_EQ(spy_->CreateFolder(&root, FOLDER_GENERIC, n.data(), &id), PB_OK);
    return id;
  }
  // Goes through the spy and so adds "CreateRecord" to calls. Tests clear the log afterwards when
  // they want only the next operation.
  _PB_ENTRY_ID Contact(const _PB_ENTRY_ID& folder) {
    Record r;
    r.Set(qarnoe::kFieldSurname, "Jean");
    _PB_ENTRY_ID f = folder, id{};
    EXPECT_EQ(spy_->CreateRecord(&f, r.get(), &id, nullptr), PB_OK);
    return id;
  }
  // Members are destroyed in reverse order: the proxy handle, then the driver, then the host that
  // the driver was opened under.
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<Spy> spy_;
  std::unique_ptr<WabProxy> proxy_;
};

TEST_F(VirtualDispatch, RecordOperationsCallEachOtherThroughTheVirtualTable) {
  _PB_ENTRY_ID root{};
  const _PB_ENTRY_ID a = List("A");
  const _PB_ENTRY_ID b = List("B");
  spy_->calls.clear();
  // A new contact is saved whole in one commit, not filled afterwards through UpdateRecord.
  _PB_ENTRY_ID contact = Contact(a);
  EXPECT_EQ(spy_->calls, (Calls{"CreateRecord"}));

  spy_->calls.clear();
  _PB_ENTRY_ID from = a, to = b;
  ASSERT_EQ(spy_->MoveRecord(&contact, &from, &to), PB_OK);
  // Moving from list to list only changes memberships: no contact is read or created again, and
  // A's membership goes without a DeleteRecord call.
  EXPECT_EQ(spy_->calls, (Calls{"CopyRecord"}));

  spy_->calls.clear();
  from = b;
  ASSERT_EQ(spy_->CopyRecord(&contact, &from, &root), PB_OK);
  // Copying into the root makes a second contact, so the data has to pass through a record:
  // ReadRecord fills it and CreateRecord stores it.
  EXPECT_EQ(spy_->calls, (Calls{"CopyRecord", "ReadRecord", "CreateRecord"}));

  spy_->calls.clear();
  _PB_ENTRY_ID list = b;
  // B already holds the moved contact, and this makes two. That is why the expected log below has
  // two reads and two deletes.
  Contact(b);
  spy_->calls.clear();
  ASSERT_EQ(spy_->EmptyFolder(&list), PB_OK);
  // Both reads come before the first delete. EmptyFolder must know its members before it removes
  // one, since rows read by index would shift under it.
  EXPECT_EQ(spy_->calls, (Calls{"GetFolderRecordCount", "ReadRecord", "ReadRecord",
                                "DeleteRecord", "DeleteRecord"}));
}

TEST_F(VirtualDispatch, FailedMembershipOfANewFolderIsUndoneThroughDeleteFolder) {
  _PB_ENTRY_ID parent = List("Parent");
  spy_->calls.clear();
  // Armed only after Parent exists, so the failure strikes while Child is being made. CreateFolder
  // must then take back the folder it has already saved, answer PB_ERROR, and do so through the
  // virtual DeleteFolder.
  proxy_->FailCall("IABContainer", "SaveChanges", MAPI_E_CALL_FAILED, 2);
  char name[] = "Child";
  _PB_ENTRY_ID child{};
  EXPECT_EQ(spy_->CreateFolder(&parent, FOLDER_GENERIC, name, &child), PB_ERROR);
  proxy_->ClearFailures();
  EXPECT_EQ(spy_->calls, (Calls{"DeleteFolder"}));
}

}  // namespace
}  // namespace qarn::test
