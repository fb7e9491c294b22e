// Resolving the 19 named properties: the calls made to the book, what is stored where, and
// that each book the object opens gets its own tags.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/driver/folder_access.h"
#include "src/driver/holders.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"
#include "tests/support/proxy/wab_proxy.h"

namespace {

using Peer = DriverTestPeer;
using qarn::test::ProxyCall;
using qarn::test::WabProxy;

GUID kPsetidAddress = {0x00062004, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
GUID kSecondSet = {0xC1843281, 0x0585, 0x11D0, {0xB2, 0x90, 0x00, 0xAA, 0x00, 0x3C, 0xF6, 0x76}};

// The position of an entry in kNames is the index k the tests use throughout. The set is a plain
// pointer because MAPINAMEID::lpguid, which BookIds fills from it, does not take a const one.
struct Name {
  GUID* set;
  LONG lid;
  int row;  // catalogue row; -1 selection, -2 ringtones, -3 category
};
// The order carries meaning: entry 0 is the selection, entries 1 to 16 go to catalogue rows, 17 is
// the ringtones and 18 the category. Loops over 1..16, the PT_BOOLEAN check for k == 0 and
// BookIds(0, {18}) all depend on it. Entry 15 (row 55) is the one name from the second set.
const Name kNames[19] = {
    {&kPsetidAddress, 0x80E8, -1}, {&kPsetidAddress, 0x80E9, 4},  {&kPsetidAddress, 0x80EA, 21},
    {&kPsetidAddress, 0x80EB, 22}, {&kPsetidAddress, 0x80EC, 34}, {&kPsetidAddress, 0x80ED, 35},
    {&kPsetidAddress, 0x80EE, 36}, {&kPsetidAddress, 0x80EF, 37}, {&kPsetidAddress, 0x80F0, 38},
    {&kPsetidAddress, 0x80F1, 39}, {&kPsetidAddress, 0x80F2, 40}, {&kPsetidAddress, 0x80F3, 41},
    {&kPsetidAddress, 0x80F4, 24}, {&kPsetidAddress, 0x80F5, 20}, {&kPsetidAddress, 0x80F6, 54},
    {&kSecondSet, 0x8007, 55},     {&kPsetidAddress, 0x80F7, 56}, {&kPsetidAddress, 0x80F8, -2},
    {&kPsetidAddress, 0x80F9, -3},
};

std::string Show(const std::vector<ProxyCall>& log) {
  std::ostringstream out;
  for (const ProxyCall& c : log) {
    // Only the status is printed in hex; std::dec is put back because the manipulator would
    // otherwise stay in force for the rest of the stream.
    out << "  " << c.iface << "." << c.method << " " << c.args << " -> 0x" << std::hex
        << static_cast<uint32_t>(c.status) << std::dec << "\n";
  }
  return out.str();
}

// The GetIDsFromNames calls of a log, as their flags: "0" or "create".
std::vector<std::string> NameCalls(const std::vector<ProxyCall>& log) {
  std::vector<std::string> out;
  for (const ProxyCall& c : WabProxy::Only(log, "IABContainer", "GetIDsFromNames")) {
    // The log may spell the flag by name or by value, since MAPI_CREATE is 0x2, so either form
    // counts as a creating call.
    out.push_back(c.args.find("CREATE") != std::string::npos ||
                          c.args.find("flags=0x2") != std::string::npos
                      ? "create"
                      : "0");
  }
  return out;
}

// What resolution stores: the three tags and the sixteen catalogue rows.
struct Stored {
  ULONG selection, ringtones, category;
  // All 57 rows are kept, not just the named ones, so a comparison also catches a tag written to a
  // row that has no name.
  std::vector<ULONG> rows;  // tags of rows 0..56
  int resolved;
  // Memberwise equality lets a test state "nothing changed" as one EXPECT_EQ of two Now()
  // snapshots, the resolved flag included.
  bool operator==(const Stored&) const = default;
};

// A test calls Start, then Open, Resolve and Close, possibly for several books. Start is not a
// SetUp because tests choose the mail client version; version 5 puts the named properties in use,
// 4 leaves them out.
class NamedPropsTest : public ::testing::Test {
 protected:
  void Start(uint32_t mail_client_version = 5) {
    qarn::test::RegistrySettings s = qarn::test::DefaultSettings(mail_client_version);
    // The proxy is registered as the address-book library, so the driver's own calls land in the
    // log. The path has to be in the settings before TestHost is built from them.
    s.wab_dll_path = QARN_PROXY_PATH;
    host_ = std::make_unique<qarn::test::TestHost>(s);
    driver_ = qarn::test::MakeStaticDriver();
    proxy_ = std::make_unique<WabProxy>(QARN_PROXY_PATH);
    ASSERT_TRUE(proxy_->ok());
  }
  // Ends the driver, checks that it left nothing of the library behind, and ends the host.
  void Stop() {
    // The root and the driver must go first: the counts below are expected to be zero only once
    // both have released what they hold.
    root_.reset();
    driver_.reset();
    // Stop can run twice, as when a test calls it in a loop and TearDown follows; the second time
    // proxy_ is null and the checks are skipped.
    if (proxy_ && proxy_->ok()) {
      EXPECT_EQ(proxy_->LiveObjects(), 0) << Show(proxy_->Log());
      EXPECT_EQ(proxy_->OutstandingBuffers(), 0) << Show(proxy_->Log());
      proxy_->ClearFailures();
    }
    proxy_.reset();
    host_.reset();
  }
  void TearDown() override { Stop(); }

  // Opens `book` on the driver and its root (MAPI_MODIFY unless read_only), log cleared.
  void Open(const std::string& book, bool read_only = false) {
    // The root belongs to the book opened before, so it is released before the driver turns to
    // another one.
    root_.reset();
    // OpenBook takes a mutable char*, hence the local copy of the name.
    std::string name = book;
    ASSERT_EQ(driver_->OpenBook(nullptr, name.data()), PB_OK);
    // This root is the test's own object; Resolve hands it to the driver, so its access (modify or
    // read-only) decides whether names can be created.
    ASSERT_EQ(qarnoe::OpenRoot(Peer::addr_book(*driver_), Peer::wab_object(*driver_),
                               read_only ? 0 : MAPI_MODIFY, root_),
              S_OK);
    // Opening makes calls of its own. Clearing them here means that a log taken after Resolve
    // holds only what resolution asked.
    proxy_->ClearLog();
  }
  void Close() {
    root_.reset();
    EXPECT_EQ(driver_->CloseBook(), PB_OK);
  }
  // Answers 0 when the tags are resolved or there is nothing to do, and 1 on failure. With create
  // set, the plain look-up is skipped and the first request already creates.
  LONG Resolve(int create = 0) {
    return Peer::UpdateExtendedProperties(*driver_, root_.get(), create);
  }
  Stored Now() {
    Stored s{Peer::selection_tag(*driver_), Peer::ringtones_tag(*driver_),
             Peer::category_tag(*driver_), {}, Peer::named_props_resolved(*driver_)};
    for (int r = 0; r < 57; ++r) s.rows.push_back(Peer::catalogue(*driver_)->lpRows[r].ulPropTag);
    return s;
  }
  // The resolved tag of name k, as the driver stored it.
  ULONG TagOf(int k) {
    const int row = kNames[k].row;
    if (row == -1) return Peer::selection_tag(*driver_);
    if (row == -2) return Peer::ringtones_tag(*driver_);
    if (row == -3) return Peer::category_tag(*driver_);
    return Peer::catalogue(*driver_)->lpRows[row].ulPropTag;
  }
  // The property ids the book itself gives the names (asked through our own root).
  std::vector<ULONG> BookIds(ULONG flags, std::vector<int> only = {}) {
    // An empty list stands for all 19 names, in the order of kNames.
    if (only.empty())
      for (int k = 0; k < 19; ++k) only.push_back(k);
    // Sized once and never grown, because names holds pointers into this vector.
    std::vector<MAPINAMEID> ids(only.size());
    std::vector<LPMAPINAMEID> names;
    for (size_t i = 0; i < only.size(); ++i) {
      ids[i].lpguid = kNames[only[i]].set;
      ids[i].ulKind = MNID_ID;
      ids[i].Kind.lID = kNames[only[i]].lid;
      names.push_back(&ids[i]);
    }
    LPSPropTagArray tags = nullptr;
    const HRESULT hr = root_->GetIDsFromNames(static_cast<ULONG>(names.size()), names.data(),
                                              flags, &tags);
    std::vector<ULONG> out;
    EXPECT_TRUE(hr == S_OK || hr == MAPI_W_ERRORS_RETURNED) << std::hex << hr;
    for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i) {
      // Answers come in the order of the names asked, so out[i] belongs to only[i]. Only the id is
      // kept: the tag's type is not the book's to tell, and the tests check it against the table
      // instead.
      out.push_back(PROP_ID(tags->aulPropTag[i]));
    }
    // The library allocated the array, so it is released through the library's own FreeBuffer;
    // otherwise Stop would count it as outstanding.
    if (tags != nullptr) Peer::wab_object(*driver_)->FreeBuffer(tags);
    // Hides this query from the log so that it is not taken for one of the driver's. A test that
    // wants the driver's calls must therefore take the log before calling BookIds.
    proxy_->ClearLog();
    return out;
  }
  // The state of an open book before resolution, after a failed one and after CloseBook, provided
  // named properties are in use. With them off the rows hold 0, not placeholders.
  void ExpectUnresolved() {
    EXPECT_EQ(Peer::named_props_resolved(*driver_), 0);
    EXPECT_EQ(Peer::selection_tag(*driver_), PR_DISPLAY_NAME_A);
    EXPECT_EQ(Peer::ringtones_tag(*driver_), 0u);
    EXPECT_EQ(Peer::category_tag(*driver_), 0u);
    // The placeholder is the name's index, not its row: row 4 holds 1, row 21 holds 2 and row 55
    // holds 15.
    for (int k = 1; k <= 16; ++k) {
      EXPECT_EQ(Peer::catalogue(*driver_)->lpRows[kNames[k].row].ulPropTag, ULONG(k))
          << "row " << kNames[k].row << " holds its placeholder";
    }
  }

  // Stop resets these explicitly, since plain destruction in reverse order would drop the proxy
  // before the driver.
  std::unique_ptr<qarn::test::TestHost> host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
  std::unique_ptr<WabProxy> proxy_;
  qarnoe::ComRef<IABContainer> root_;
};

TEST_F(NamedPropsTest, NewBookResolvesInTwoCallsThenNoMore) {
  Start();
  Open(host_->Book());
  ExpectUnresolved();
  EXPECT_EQ(Resolve(), 0);
  std::vector<ProxyCall> log = proxy_->TakeLog();
  // A new book knows none of the names, so the look-up without creation comes back incomplete and
  // a second, creating call follows.
  EXPECT_EQ(NameCalls(log), (std::vector<std::string>{"0", "create"})) << Show(log);

  // Every tag is the book's own, typed as the table says, in the named range.
  const std::vector<ULONG> ids = BookIds(0);
  ASSERT_EQ(ids.size(), 19u);
  std::set<ULONG> distinct;
  for (int k = 0; k < 19; ++k) {
    SCOPED_TRACE(k);
    const ULONG tag = TagOf(k);
    EXPECT_EQ(PROP_ID(tag), ids[k]);
    EXPECT_GE(PROP_ID(tag), MIN_NAMED_PROP_ID);
    EXPECT_EQ(PROP_TYPE(tag), k == 0 ? PT_BOOLEAN : PT_STRING8);
    distinct.insert(PROP_ID(tag));
  }
  EXPECT_EQ(distinct.size(), 19u) << "row 55's name lies in the second set: its own id";
  EXPECT_EQ(Peer::named_props_resolved(*driver_), 1);
  for (const _FIELDLISTROW* row = Peer::catalogue(*driver_)->lpRows;
       row != Peer::catalogue(*driver_)->lpRows + 57; ++row) {
    EXPECT_EQ(row->lReserved, -1);
  }

  // Within one open book the names are resolved once.
  EXPECT_EQ(Resolve(), 0);
  // Even a request to create makes no call once the tags are resolved.
  EXPECT_EQ(Resolve(1), 0);
  EXPECT_TRUE(NameCalls(proxy_->TakeLog()).empty());
  Close();
}

TEST_F(NamedPropsTest, BookWithAllNamesResolvesInOneCall) {
  Start();
  const std::string book = host_->Book();
  Open(book);
  // The names are made through the test's own root, so the driver has stored nothing yet when the
  // book is opened again.
  ASSERT_EQ(BookIds(MAPI_CREATE).size(), 19u);  // the names now exist in the file
  Close();
  Open(book);
  EXPECT_EQ(Resolve(), 0);
  const std::vector<ProxyCall> log = proxy_->TakeLog();
  EXPECT_EQ(NameCalls(log), std::vector<std::string>{"0"}) << Show(log);
  Close();
}

TEST_F(NamedPropsTest, BookMissingOneNameResolvesInTwoCalls) {
  Start();
  Open(host_->Book());
  std::vector<int> all_but_category;
  // Names 0 to 17 are created and 18, the category, is left out: one gap is enough to need the
  // second call.
  for (int k = 0; k < 18; ++k) all_but_category.push_back(k);
  const std::vector<ULONG> existing = BookIds(MAPI_CREATE, all_but_category);
  EXPECT_EQ(Resolve(), 0);
  const std::vector<ProxyCall> log = proxy_->TakeLog();
  EXPECT_EQ(NameCalls(log), (std::vector<std::string>{"0", "create"})) << Show(log);
  // The creating call asks for names that already exist too, and they must keep the ids they had.
  for (int k = 0; k < 18; ++k) EXPECT_EQ(PROP_ID(TagOf(k)), existing[k]) << k;
  EXPECT_EQ(PROP_ID(Peer::category_tag(*driver_)), BookIds(0, {18}).at(0));
  Close();
}

TEST_F(NamedPropsTest, CreateAsksOnceWithCreation) {
  Start();
  Open(host_->Book());
  EXPECT_EQ(Resolve(1), 0);
  EXPECT_EQ(NameCalls(proxy_->TakeLog()), std::vector<std::string>{"create"});
  Close();
}

TEST_F(NamedPropsTest, WithTheFlagClearNothingIsAskedOrStored) {
  Start(4);
  Open(host_->Book());
  const Stored before = Now();
  EXPECT_EQ(Resolve(), 0);
  EXPECT_EQ(Resolve(1), 0);
  // The whole log must be empty, not just its GetIDsFromNames calls.
  EXPECT_TRUE(proxy_->TakeLog().empty());
  EXPECT_EQ(Now(), before);
  for (int k = 1; k <= 16; ++k) EXPECT_EQ(before.rows[kNames[k].row], 0u) << "blank row";
  EXPECT_EQ(before.selection, PR_DISPLAY_NAME_A);
  EXPECT_EQ(before.ringtones, 0u);
  EXPECT_EQ(before.category, 0u);
  Close();
  EXPECT_EQ(Now(), before) << "CloseBook leaves blank rows blank";
}

// A failed resolution stores nothing, frees what it got, and the next caller tries again.
TEST_F(NamedPropsTest, FailureLeavesEverythingUnchangedAndIsRetried) {
  struct Case {
    const char* name;
    // Counted from 1; 0 stands for every call from the first on, which the loop sets up with
    // FailFrom instead of FailCall.
    ULONG occurrence;  // which GetIDsFromNames fails
    HRESULT status;
    std::vector<std::string> calls;
  };
  // A failed look-up does not end resolution: creation is still tried. MAPI_W_ERRORS_RETURNED is a
  // success code in HRESULT terms, yet from the creating call it means that some name got no id,
  // so it has to count as failure.
  const Case cases[] = {
      {"first call fails, creation fails", 0, MAPI_E_NO_ACCESS, {"0", "create"}},
      {"creation fails", 2, MAPI_E_NOT_ENOUGH_DISK, {"0", "create"}},
      {"creation answers a warning", 2, MAPI_W_ERRORS_RETURNED, {"0", "create"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Open(host_->Book());
    const Stored before = Now();
    if (c.occurrence == 0) {
      proxy_->FailFrom("IABContainer", "GetIDsFromNames", c.status);
    } else {
      proxy_->FailCall("IABContainer", "GetIDsFromNames", c.status, c.occurrence);
    }
    EXPECT_EQ(Resolve(), 1);
    const std::vector<ProxyCall> log = proxy_->TakeLog();
    EXPECT_EQ(NameCalls(log), c.calls) << Show(log);
    EXPECT_EQ(Now(), before);
    ExpectUnresolved();
    // Checked while the book is still open, so a buffer freed only at CloseBook would show.
    EXPECT_EQ(proxy_->OutstandingBuffers(), 0) << Show(log);

    proxy_->ClearFailures();
    EXPECT_EQ(Resolve(), 0) << "tried again";
    EXPECT_FALSE(NameCalls(proxy_->TakeLog()).empty());
    EXPECT_EQ(Peer::named_props_resolved(*driver_), 1);
    Close();
    // Each case needs a fresh host and driver, because the next pass calls Start again.
    Stop();
  }
}

TEST_F(NamedPropsTest, ReadOnlyObjectCannotCreateTheNames) {
  Start();
  const std::string book = host_->Book();
  Open(book, /*read_only=*/true);
  const Stored before = Now();
  EXPECT_EQ(Resolve(), 1);
  EXPECT_EQ(NameCalls(proxy_->TakeLog()), (std::vector<std::string>{"0", "create"}));
  EXPECT_EQ(Now(), before);
  Close();

  // Once the names exist, a read-only object resolves them without creating anything.
  Open(book);
  // Opened for modification, this root creates the names, so the read-only pass below finds them
  // in the file.
  EXPECT_EQ(Resolve(1), 0);
  Close();
  Open(book, /*read_only=*/true);
  EXPECT_EQ(Resolve(), 0);
  EXPECT_EQ(NameCalls(proxy_->TakeLog()), std::vector<std::string>{"0"});
  Close();
}

// The tags written to a book are always that book's own.
TEST_F(NamedPropsTest, EachOpenedBookGetsItsOwnTags) {
  Start();
  const std::string first = host_->Book("first.wab");
  const std::string second = host_->Book("second.wab");
  // In the second book the names are made in reverse order, so their ids differ.
  Open(second);
  // One call per name, the category first, so that ids are handed out in the opposite order to a
  // normal resolution.
  for (int k = 18; k >= 0; --k) BookIds(MAPI_CREATE, {k});
  const std::vector<ULONG> second_ids = BookIds(0);
  Close();

  Open(first);
  ASSERT_EQ(Resolve(), 0);
  const std::vector<ULONG> first_ids = BookIds(0);
  for (int k = 0; k < 19; ++k) EXPECT_EQ(PROP_ID(TagOf(k)), first_ids[k]) << k;
  Close();
  ExpectUnresolved();  // CloseBook puts the placeholders and the initial tags back

  Open(second);
  ASSERT_EQ(Resolve(), 0);
  EXPECT_EQ(NameCalls(proxy_->TakeLog()), std::vector<std::string>{"0"}) << "resolved again";
  for (int k = 0; k < 19; ++k) EXPECT_EQ(PROP_ID(TagOf(k)), second_ids[k]) << k;
  // Guards the test itself: if both books gave equal ids, tags left over from the first would pass
  // the checks above.
  EXPECT_NE(first_ids, second_ids);
  Close();
}

TEST_F(NamedPropsTest, WithoutAnOpenBookResolutionFails) {
  Start();
  const Stored before = Now();
  EXPECT_EQ(Peer::UpdateExtendedProperties(*driver_, nullptr, 0), 1);
  EXPECT_EQ(Now(), before);
}

}  // namespace
