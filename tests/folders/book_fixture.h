#pragma once
// A driver on a fresh book (tests/support/driver), filled through the address-book library itself (never through the driver's writing side):
// contacts, lists, lists inside lists. Optionally the registry names the recording proxy, so
// that a test can read the calls the driver made and make one of them fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/driver/outlk_expr_pb_file.h"
#include "src/host/engine.h"
#include "tests/support/driver/fresh_book.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/test_host.h"
#include "tests/support/proxy/wab_proxy.h"

namespace qarn::test {

// One property of a contact the test makes.
struct Prop {
  static Prop Text(ULONG tag, std::string text);
  static Prop Time(ULONG tag, FILETIME when);
  static Prop Long(ULONG tag, LONG value);
  static Prop Bool(ULONG tag, bool value);
  ULONG tag = 0;
  std::string text;
  FILETIME time{};
  LONG number = 0;
};

FILETIME TimeAt(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

inline _PB_ENTRY_ID RootFolder() { return _PB_ENTRY_ID{}; }
std::string Describe(const _PB_ENTRY_ID& id);

// One call of the folder callback.
struct FolderReport {
  FOLDERTYPES kind;
  std::string name;
  ULONG level;
  _PB_ENTRY_ID id;
  int known;
};

struct BookOptions {
  uint32_t mail_client_version = 5;  // 5 and up: the OE5 flag set
  bool through_proxy = false;
};

class DriverBook : public ::testing::Test {
 protected:
  explicit DriverBook(BookOptions options = {}) : options_(options) {}
  void SetUp() override;
  void TearDown() override;

  COutlkExprPbFile& d() { return book_->driver(); }
  IAddrBook* ab() { return book_->ab(); }
  IWABObject* wab() { return book_->wab(); }
  _MAPTABLE& mapping() { return book_->mapping(); }
  WabProxy& proxy() { return book_->proxy(); }
  TestHost& host() { return book_->host(); }

  // Through the library. A list gets PR_OBJECT_TYPE MAPI_DISTLIST and, when given, a folder
  // kind; a member is added to a list by its identifier (any entry, the list itself included).
  _PB_ENTRY_ID AddContact(const std::vector<Prop>& props);
  _PB_ENTRY_ID AddNamedContact(const std::string& given, const std::string& surname);
  _PB_ENTRY_ID AddList(const std::string& name, std::optional<LONG> kind = std::nullopt);
  void AddMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member);
  void SetProps(const _PB_ENTRY_ID& entry, const std::vector<Prop>& props);
  // Deletes the entry from the book (and so from every list).
  void DeleteEntry(const _PB_ENTRY_ID& entry);

  // GetFolderID(name, level) answers PB_OK with `expected`.
  void ExpectFolderID(const std::string& name, ULONG level, const _PB_ENTRY_ID& expected);

  // EnumFolders into a list of reports; `answer` gives the callback's answer for each report
  // (by its position, from 0), 1 when null.
  std::vector<FolderReport> Folders(LONG* result = nullptr,
                                    std::function<int(const FolderReport&, size_t)> answer = {});

  // The driver's named-property tags after its first record operation.
  ULONG selection_tag() { return DriverTestPeer::selection_tag(d()); }
  ULONG ringtones_tag() { return DriverTestPeer::ringtones_tag(d()); }
  ULONG category_tag() { return DriverTestPeer::category_tag(d()); }

  // Lines of the proxy log, "Iface.Method args", without reference counting, QueryInterface,
  // the allocator and the sink.
  std::vector<std::string> Calls(bool clear = true);
  // The proxy holds no more objects and buffers than right after OpenBook: whatever the driver
  // obtained since has been given back.
  void ExpectOnlyTheBookHeld();
  // How many calls of iface.method the log holds.
  static size_t Count(const std::vector<std::string>& calls, const std::string& iface_method);

  BookOptions options_;
  std::unique_ptr<FreshBook> book_;
  long live_with_book_ = 0;
  long buffers_with_book_ = 0;
};

class ProxiedDriverBook : public DriverBook {
 protected:
  ProxiedDriverBook() : DriverBook(BookOptions{5, true}) {}
};

class PreOE5DriverBook : public DriverBook {
 protected:
  PreOE5DriverBook() : DriverBook(BookOptions{4, false}) {}
};

}  // namespace qarn::test
