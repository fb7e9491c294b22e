#pragma once
// A driver on a fresh book (tests/support/driver, optionally through the recording proxy), the
// host's identifiers and records in exactly sized heap blocks, and a fingerprint of
// everything the book holds read through the address book itself, so that a test can say which
// entries an operation changed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/driver/outlk_expr_pb_file.h"
#include "tests/support/driver/fresh_book.h"
#include "tests/support/host/test_host.h"
#include "tests/support/proxy/wab_proxy.h"

namespace qarn::test {

// An identifier in an exactly 260-byte heap block (ASan sees a read past it).
class HeapId {
 public:
  HeapId();
  HeapId(const _PB_ENTRY_ID& from);  // NOLINT: copies
  HeapId(const HeapId& other) : HeapId(*other.id_) {}
  HeapId& operator=(const HeapId& other) {
    *id_ = *other.id_;
    return *this;
  }
  ~HeapId();
  _PB_ENTRY_ID* get() const { return id_; }
  _PB_ENTRY_ID* operator->() const { return id_; }
  std::string Hex() const;

 private:
  _PB_ENTRY_ID* id_;
};

// A zero-filled host record in an exactly 8382-byte heap block.
class HeapRecord {
 public:
  HeapRecord();
  ~HeapRecord();
  HeapRecord(const HeapRecord&) = delete;
  HeapRecord& operator=(const HeapRecord&) = delete;
  HeapRecord& Set(int field, const std::string& text);
  std::string Get(int field) const;
  tagRecordDataFile* get() const { return r_; }

 private:
  tagRecordDataFile* r_;
};

// One entry as the address book holds it.
struct EntryPrint {
  ULONG type = 0;
  std::map<ULONG, std::string> props;   // every property but the identity ones, printable
  std::vector<std::string> members;     // lists: member identifiers (hex), table order
  bool operator==(const EntryPrint& o) const {
    return type == o.type && props == o.props && members == o.members;
  }
};
using BookPrint = std::map<std::string, EntryPrint>;  // by identifier (hex)

class DriverBook {
 public:
  explicit DriverBook(bool through_proxy = false, const std::string& name = "book.wab");

  COutlkExprPbFile& d() { return book_.driver(); }
  IAddrBook* ab() { return book_.ab(); }
  IWABObject* wab() { return book_.wab(); }
  _MAPTABLE& mapping() { return book_.mapping(); }
  WabProxy& proxy() { return book_.proxy(); }
  const std::string& path() const { return book_.path(); }
  TestHost& host() { return book_.host(); }

  HeapId NewList(const std::string& name, const HeapId* parent = nullptr);
  HeapId NewContact(const std::string& given, const std::string& surname,
                    const HeapId* folder = nullptr);

  // Everything the book holds, through the address book.
  BookPrint Print();
  // The entries whose print differs between two prints (added, removed or changed).
  static std::set<std::string> Changed(const BookPrint& before, const BookPrint& after);

 private:
  FreshBook book_;
};

}  // namespace qarn::test
