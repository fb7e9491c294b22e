/*
 * Sets up a driver on a fresh book for each test, fills the book through the address-book library
 * and reads back what the driver reports. Test data starts as Prop values, is turned into
 * SPropValue arrays and saved on library objects; the identifiers read back after the save link
 * contacts, lists and members. When the recording proxy is in use, SetUp notes the object and
 * buffer counts right after opening, and later checks compare against them. The book must be open
 * before any helper runs, and it is closed before the final leak counts are taken.
 */
#include "tests/folders/book_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "src/driver/folder_access.h"
#include "src/driver/holders.h"

namespace qarn::test {

using Peer = DriverTestPeer;

// The property type inside the tag later decides which member is read, so the tag must be of a
// text type here. The same pairing holds for the other three makers.
Prop Prop::Text(ULONG tag, std::string text) {
  Prop p;
  p.tag = tag;
  p.text = std::move(text);
  return p;
}
Prop Prop::Time(ULONG tag, FILETIME when) {
  Prop p;
  p.tag = tag;
  p.time = when;
  return p;
}
Prop Prop::Long(ULONG tag, LONG value) {
  Prop p;
  p.tag = tag;
  p.number = value;
  return p;
}
Prop Prop::Bool(ULONG tag, bool value) {
  Prop p;
  p.tag = tag;
  p.number = value ? 1 : 0;
  return p;
}

// The fields are taken as UTC, as SystemTimeToFileTime does no zone conversion. A date that does
// not exist, such as 30 February, records a test failure.
FILETIME TimeAt(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << year << "-" << month << "-" << day;
  return ft;
}

// Two bytes 0a ff print as "cb=2 0aff". The loop also stops at the size of ab, so an identifier
// with an overlong cb can be printed without reading past the array.
std::string Describe(const _PB_ENTRY_ID& id) {
  std::string out = "cb=" + std::to_string(id.cb) + " ";
  char byte[4];
  for (ULONG i = 0; i < id.cb && i < sizeof(id.ab); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", id.ab[i]);
    out += byte;
  }
  return out;
}

namespace {

// Values for SetProps; the texts stay owned by the props.
std::vector<SPropValue> Values(const std::vector<Prop>& props) {
  // The values point into the strings of props, so props must outlive every use of the result.
  std::vector<SPropValue> values;
  for (const Prop& p : props) {
    SPropValue v{};
    v.ulPropTag = p.tag;
    switch (PROP_TYPE(p.tag)) {
      case PT_STRING8:
        v.Value.lpszA = const_cast<char*>(p.text.c_str());
        break;
      case PT_SYSTIME:
        v.Value.ft = p.time;
        break;
      case PT_BOOLEAN:
        v.Value.b = static_cast<unsigned short>(p.number);
        break;
      // Numbers land here, PT_LONG among them; a tag of a type not listed above would also be
      // stored as a LONG.
      default:
        v.Value.l = p.number;
        break;
    }
    values.push_back(v);
  }
  return values;
}

_PB_ENTRY_ID IdOf(IMAPIProp* object, IWABObject* wab) {
  SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
  ULONG count = 0;
  qarnoe::WabBuffer<SPropValue> values(wab);
  EXPECT_EQ(object->GetProps(tags.get(), 0, &count, values.put()), S_OK);
  _PB_ENTRY_ID id{};
  // The tag is compared because GetProps reports a property it can't deliver by putting an error
  // type in its tag, and bin would then be meaningless.
  if (values && count == 1 && values->ulPropTag == PR_ENTRYID) {
    EXPECT_TRUE(CopyEntryID(&id, values->Value.bin));
  } else {
    ADD_FAILURE() << "no PR_ENTRYID";
  }
  return id;
}

}  // namespace

void DriverBook::SetUp() {
  book_ = std::make_unique<FreshBook>(
      FreshBookOptions{options_.mail_client_version, options_.through_proxy});
  ASSERT_TRUE(book_->opened()) << book_->path();
  ASSERT_NE(ab(), nullptr);
  // The open book itself holds objects and buffers, so the counts taken here are the baseline for
  // ExpectOnlyTheBookHeld. Clearing the log leaves out the calls made by opening.
  if (options_.through_proxy) {
    ASSERT_TRUE(proxy().ok()) << "the driver did not load the proxy";
    proxy().ClearLog();
    live_with_book_ = proxy().LiveObjects();
    buffers_with_book_ = proxy().OutstandingBuffers();
  }
}

void DriverBook::ExpectOnlyTheBookHeld() {
  if (!options_.through_proxy) return;
  EXPECT_EQ(proxy().LiveObjects(), live_with_book_) << "objects the driver did not release";
  EXPECT_EQ(proxy().OutstandingBuffers(), buffers_with_book_) << "buffers the driver did not free";
}

void DriverBook::TearDown() {
  // SetUp may have ended before there was a book.
  if (!book_) return;
  // Closing comes first because the counts must then be 0, not merely back at the baseline. The
  // reset comes last, since proxy() is reached through book_.
  book_->Close();
  if (options_.through_proxy && proxy().ok()) {
    EXPECT_EQ(proxy().LiveObjects(), 0) << "objects the driver did not release";
    EXPECT_EQ(proxy().OutstandingBuffers(), 0) << "buffers the driver did not free";
  }
  book_.reset();
}

_PB_ENTRY_ID DriverBook::AddContact(const std::vector<Prop>& props) {
  qarnoe::ComRef<IABContainer> root;
  EXPECT_EQ(qarnoe::OpenRoot(ab(), wab(), MAPI_MODIFY, root), S_OK);
  // The gtest ASSERT macros can't be used in a function that returns a value, so the failure is
  // recorded above and an all-zero identifier returned, the same value as RootFolder().
  if (!root) return {};
  qarnoe::ComRef<IMAPIProp> entry;
  EXPECT_EQ(root->CreateEntry(0, nullptr, 0, entry.put()), S_OK);
  if (!entry) return {};
  std::vector<SPropValue> values = Values(props);
  if (!values.empty()) {
    EXPECT_EQ(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
  }
  // KEEP_OPEN_READWRITE leaves the entry usable after the save, and IdOf still has to read its
  // identifier.
  EXPECT_EQ(entry->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  return IdOf(entry.get(), wab());
}

_PB_ENTRY_ID DriverBook::AddNamedContact(const std::string& given, const std::string& surname) {
  return AddContact({Prop::Text(PR_GIVEN_NAME_A, given), Prop::Text(PR_SURNAME_A, surname),
                     Prop::Text(PR_DISPLAY_NAME_A, given + " " + surname)});
}

_PB_ENTRY_ID DriverBook::AddList(const std::string& name, std::optional<LONG> kind) {
  // A list is made by the same CreateEntry call as a contact; the object type among its properties
  // makes it a distribution list.
  std::vector<Prop> props = {Prop::Long(PR_OBJECT_TYPE, MAPI_DISTLIST),
                             Prop::Text(PR_DISPLAY_NAME_A, name)};
  if (kind) props.push_back(Prop::Long(PR_FOLDER_TYPE, *kind));
  return AddContact(props);
}

void DriverBook::AddMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member) {
  qarnoe::ComRef<IDistList> dist_list;
  ASSERT_EQ(qarnoe::OpenById(ab(), list, MAPI_MODIFY, dist_list), S_OK);
  qarnoe::ComRef<IMAPIProp> entry;
  // On a list, CreateEntry takes the identifier of an existing entry, and the member is added only
  // by the SaveChanges below.
  ASSERT_EQ(dist_list->CreateEntry(member.cb,
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(member.ab)), 0,
                                   entry.put()),
            S_OK);
  ASSERT_EQ(entry->SaveChanges(0), S_OK);
}

void DriverBook::SetProps(const _PB_ENTRY_ID& id, const std::vector<Prop>& props) {
  qarnoe::ComRef<IABContainer> entry;
  ASSERT_EQ(qarnoe::OpenById(ab(), id, MAPI_MODIFY, entry), S_OK);
  std::vector<SPropValue> values = Values(props);
  ASSERT_EQ(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
  ASSERT_EQ(entry->SaveChanges(0), S_OK);
}

void DriverBook::DeleteEntry(const _PB_ENTRY_ID& id) {
  qarnoe::ComRef<IABContainer> root;
  ASSERT_EQ(qarnoe::OpenRoot(ab(), wab(), MAPI_MODIFY, root), S_OK);
  // The list is built on a local copy, as id is const, and the copy lives until DeleteEntries has
  // returned.
  _PB_ENTRY_ID copy = id;
  qarnoe::OneEntryList list(copy);
  ASSERT_EQ(root->DeleteEntries(&list.list, 0), S_OK);
}

namespace {

// The state of one enumeration, handed to the plain callback function through its LONG_PTR
// argument.
struct FolderWalk {
  std::vector<FolderReport> reports;
  std::function<int(const FolderReport&, size_t)> answer;
};

int CALLBACK CollectFolder(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry,
                           int known, LONG_PTR value) {
  auto* walk = reinterpret_cast<FolderWalk*>(value);
  FolderReport report{kind, name != nullptr ? name : "<null>", level, *entry, known};
  walk->reports.push_back(report);
  // The report is already stored, so its position is size() - 1, counting from 0. Without an
  // answer function the callback returns 1.
  return walk->answer ? walk->answer(report, walk->reports.size() - 1) : 1;
}

}  // namespace

void DriverBook::ExpectFolderID(const std::string& name, ULONG level,
                                const _PB_ENTRY_ID& expected) {
  // GetFolderID takes a writable char pointer, so it gets a copy of the name.
  std::string text = name;
  _PB_ENTRY_ID found{};
  found.cb = 99;  // poisoned: the answer overwrites all of it
  EXPECT_EQ(d().GetFolderID(text.data(), level, &found), PB_OK) << name << " " << level;
  EXPECT_TRUE(SameId(found, expected)) << name << " " << level << ": " << Describe(found);
}

std::vector<FolderReport> DriverBook::Folders(
    LONG* result, std::function<int(const FolderReport&, size_t)> answer) {
  FolderWalk walk;
  walk.answer = std::move(answer);
  // walk lives on this stack frame, so its address is valid only during this call.
  const LONG rc = d().EnumFolders(&CollectFolder, reinterpret_cast<LONG_PTR>(&walk));
  if (result != nullptr) *result = rc;
  EXPECT_TRUE(Peer::visited(d()).empty()) << "the visited list is emptied on every way out";
  return walk.reports;
}

std::vector<std::string> DriverBook::Calls(bool clear) {
  std::vector<std::string> out;
  // Without the proxy nothing is recorded, and the empty list says nothing about what the driver
  // called.
  if (!options_.through_proxy) return out;
  for (const ProxyCall& c : proxy().Log(clear)) {
    if (c.iface == "IMAPIAdviseSink" || c.iface == "IWABObject") continue;
    if (c.method == "AddRef" || c.method == "Release" || c.method == "QueryInterface") continue;
    out.push_back(c.iface + "." + c.method + (c.args.empty() ? "" : " " + c.args));
  }
  return out;
}

size_t DriverBook::Count(const std::vector<std::string>& calls, const std::string& iface_method) {
  size_t n = 0;
  for (const std::string& c : calls) {
    // Matches the bare name or the name followed by a blank and arguments: "IMAPIProp.SaveChanges"
    // counts "IMAPIProp.SaveChanges 0". The blank keeps out longer method names that begin the
    // same way.
    if (c == iface_method || c.rfind(iface_method + " ", 0) == 0) ++n;
  }
  return n;
}

}  // namespace qarn::test
