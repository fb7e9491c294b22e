#pragma once
// Operations on a book through the address-book library alone (WABOpen and the objects it
// hands out), shared by the reliability helper and the tests that check what it left behind.
//
// Every entry the harness makes carries a key (PR_NICKNAME_A) and up to kContentTags.size()
// string properties; its content hash covers those, so a test can compare what a helper
// acknowledged with what a later reader finds.

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/wab/check.h"
#include "platform/wab/flush.h"
#include "src/host/mapi.h"

namespace qarn::harness {

inline constexpr ULONG kKeyTag = PR_NICKNAME_A;
extern const std::vector<ULONG> kContentTags;

using Content = std::map<ULONG, std::string>;  // content tag -> value; absent = not set
uint64_t HashContent(const Content& content);
std::string HashHex(uint64_t h);
std::string Hex(const void* p, size_t cb);
std::vector<BYTE> Unhex(const std::string& hex);

// WABOpen of $QARN_WAB_LIB, else the library of this build tree; null when it cannot load.
LPWABOPEN WabOpenEntry();
// QarnWabCheckBook of the same library; null when it cannot load or lacks it.
LPQARNWABCHECKBOOK WabCheckEntry();
// QarnWabFlush of the same library; null when it cannot load or lacks it.
LPQARNWABFLUSH WabFlushEntry();

// One open book: the two interfaces WABOpen hands out and the personal address book.
class Book {
 public:
  Book() = default;
  ~Book() { Close(); }
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  HRESULT Open(const std::string& path);
  void Close();
  bool open() const { return ab_ != nullptr; }

  IAddrBook* ab() const { return ab_; }
  IWABObject* wab() const { return wab_; }
  IABContainer* pab() const { return pab_; }

  // Opens an entry (or list) by identifier; S_OK and a new reference in *out.
  HRESULT OpenEntry(const std::vector<BYTE>& eid, ULONG flags, IABContainer** out) const;
  // GetProps of the key and content tags.
  HRESULT ReadContent(IMAPIProp* obj, std::string* key, Content* content, ULONG* type) const;
  // Identifiers in a container's contents table, in table order.
  HRESULT ListIds(IABContainer* container, std::vector<std::vector<BYTE>>* ids) const;
  // Property id of a harness name; *id 0 when it does not exist without MAPI_CREATE.
  HRESULT NamedId(const std::string& name, ULONG flags, ULONG* id) const;

  void Free(void* p) const {
    if (p != nullptr && wab_ != nullptr) wab_->FreeBuffer(p);
  }

 private:
  IAddrBook* ab_ = nullptr;
  IWABObject* wab_ = nullptr;
  IABContainer* pab_ = nullptr;
};

// What a reader finds in a book.
struct EntryState {
  ULONG type = 0;
  uint64_t hash = 0;
  std::vector<BYTE> eid;
  std::set<std::string> members;  // keys, for a list
};
struct Snapshot {
  HRESULT hr = S_OK;     // of the first call that failed; S_OK when the scan is complete
  std::string error;     // which call
  std::map<std::string, EntryState> entries;  // by key
  std::map<std::string, ULONG> names;         // looked-up names -> id (0: absent)
  size_t unkeyed = 0;    // entries without a key: none of the harness's
  size_t member_errors = 0;  // member rows naming no entry of the book
};
Snapshot Scan(const Book& book, const std::vector<std::string>& names);

// The acknowledged state of a book, fed with the lines a helper wrote:
//   T <seq> <op> <key> <hash> <extra>   before a mutating call (op: create modify delete
//                                       madd mdel named; extra: type, member key, or -)
//   A <seq> [<value>]                   the call succeeded (named: the property id)
//   F <seq> <status>                    the call failed: nothing of it may be written
class Model {
 public:
  struct Entry {
    ULONG type = MAPI_MAILUSER;
    uint64_t hash = 0;
  };
  struct Op {
    std::string seq, op, key, extra;
    uint64_t hash = 0;
  };

  // Feeds one helper line; lines of other kinds are ignored.
  void Feed(const std::string& line);
  // Compares a scan; the one operation in flight (a T without A or F) may be there whole or
  // not at all, and counts as acknowledged from then on when it is there. Appends problems.
  bool Check(const Snapshot& snap, std::vector<std::string>* problems);
  std::vector<std::string> Names() const;

  std::map<std::string, Entry> entries;
  std::map<std::string, std::set<std::string>> lists;  // list key -> member keys
  std::map<std::string, ULONG> names;
  size_t acks = 0, failures = 0, resolved_present = 0, resolved_absent = 0;
  std::map<std::string, size_t> failure_kinds;  // "<op> <status>" -> count
  // Change-log rows the committed operations must have appended, as a range: adding a
  // member that is one already may or may not log.
  long change_rows_min = 0, change_rows_max = 0;
  bool pending = false;
  Op in_flight;

 private:
  void Apply(const Op& op, const std::string& value);
};

// Random content for a new entry or a change, from the generator.
Content NewContent(std::mt19937_64& rng, const std::string& key);
Content ChangeContent(std::mt19937_64& rng, const Content& old, std::vector<ULONG>* removed);

// Writes content to an object: SetProps of the set values, DeleteProps of `removed`.
HRESULT WriteContent(IMAPIProp* obj, const Content& content, const std::vector<ULONG>& removed);

}  // namespace qarn::harness
