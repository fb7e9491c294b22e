#pragma once
// A driver on a fresh book (tests/support/driver), and the checks that look at what the driver left in it through the address book itself (never
// through the driver's own reading, so that a fault on one side cannot hide one on the other).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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

using Peer = DriverTestPeer;

// A zero-filled host record with its own fields set through the engine.
struct Record {
  Record();
  Record& Set(int field, const std::string& text);
  Record& SetRingtones(const std::string& text);
  Record& SetCategory(const std::string& text);
  std::string Get(int field) const;
  tagRecordDataFile* get() { return data.get(); }
  std::unique_ptr<tagRecordDataFile> data;
};

// 1 January 1601 + ticks, from a calendar date at midnight.
FILETIME DateAt(int year, int month, int day);
SYSTEMTIME ToSystemTime(const FILETIME& ft);

inline _PB_ENTRY_ID RootId() { return _PB_ENTRY_ID{}; }
std::string IdHex(const _PB_ENTRY_ID& id);

struct Options {
  uint32_t mail_client_version = 5;  // 5 and up: OE5 flag set, named properties in use
  bool through_proxy = false;        // the registry names the recording proxy
};

class BookFixture : public ::testing::Test {
 protected:
  explicit BookFixture(Options options = {}) : options_(options) {}
  void SetUp() override;
  void TearDown() override;

  COutlkExprPbFile& d() { return book_->driver(); }
  IAddrBook* ab() { return book_->ab(); }
  IWABObject* wab() { return book_->wab(); }
  _MAPTABLE& mapping() { return book_->mapping(); }
  WabProxy& proxy() { return book_->proxy(); }
  bool oe5() { return Peer::oe5(d()) != 0; }

  // Through the driver: folders and contacts the test starts from.
  _PB_ENTRY_ID NewList(const std::string& name, const _PB_ENTRY_ID* parent = nullptr,
                       FOLDERTYPES kind = FOLDER_GENERIC);
  _PB_ENTRY_ID NewContact(Record& record, const _PB_ENTRY_ID& folder = RootId(),
                          const char* notes = nullptr);
  _PB_ENTRY_ID NewContact(const std::string& given, const std::string& surname,
                          const _PB_ENTRY_ID& folder = RootId());

  // Through the address book: what is stored.
  bool Exists(const _PB_ENTRY_ID& id);
  std::optional<std::string> Text(const _PB_ENTRY_ID& id, ULONG tag);
  std::optional<FILETIME> Time(const _PB_ENTRY_ID& id, ULONG tag);
  std::optional<LONG> Long(const _PB_ENTRY_ID& id, ULONG tag);
  std::optional<bool> Bool(const _PB_ENTRY_ID& id, ULONG tag);
  // Every property of the entry, tag -> printable value (identity properties left out).
  std::map<ULONG, std::string> AllProps(const _PB_ENTRY_ID& id);
  // Stores values directly, as another program would.
  void SetTime(const _PB_ENTRY_ID& id, ULONG tag, const FILETIME& when);
  void SetText(const _PB_ENTRY_ID& id, ULONG tag, const std::string& text);
  // Adds `member` to `list` directly (a list inside a list, possibly itself); the status.
  HRESULT AddMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member);
  // Entries of the root (all kinds), or of a list, in table order, with their object types.
  std::vector<std::pair<_PB_ENTRY_ID, ULONG>> Rows(const _PB_ENTRY_ID& folder);
  std::vector<_PB_ENTRY_ID> Contacts(const _PB_ENTRY_ID& folder = RootId());
  std::vector<_PB_ENTRY_ID> Lists(const _PB_ENTRY_ID& folder = RootId());
  bool HasMember(const _PB_ENTRY_ID& list, const _PB_ENTRY_ID& member);

  // The named tags in use by the driver (after its first operation).
  ULONG category_tag() { return Peer::category_tag(d()); }
  ULONG ringtones_tag() { return Peer::ringtones_tag(d()); }
  ULONG selection_tag() { return Peer::selection_tag(d()); }

  Options options_;
  std::unique_ptr<FreshBook> book_;
};

class OE5Book : public BookFixture {};
class PreOE5Book : public BookFixture {
 protected:
  PreOE5Book() : BookFixture(Options{4, false}) {}
};
class ProxyBook : public BookFixture {
 protected:
  ProxyBook() : BookFixture(Options{5, true}) {}
  // Calls of the log as "Iface::Method args", for call-sequence checks; AddRef, Release,
  // QueryInterface and the allocator left out.
  static std::vector<std::string> Sequence(const std::vector<ProxyCall>& log);
};

}  // namespace qarn::test
