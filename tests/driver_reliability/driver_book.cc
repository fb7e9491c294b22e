/*
 * Builds a scratch address book for driver tests and turns its contents into something two test
 * steps can compare. Lists and contacts go in through the driver, using zeroed heap blocks for
 * identifiers and records, while Print reads the book back through the WAB interfaces. It lists
 * the root, opens each entry by its identifier and stores its properties as text under the
 * identifier in hex. Changed then compares two such snapshots, so the caller takes one before the
 * operation and one after.
 */
#include "driver_book.h"

#include <cstdio>
#include <cstring>

#include "src/driver/folder_access.h"
#include "src/driver/holders.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"

namespace qarn::test {

using qarnoe::ComRef;
using qarnoe::RowSet;
using qarnoe::WabBuffer;

namespace {

// Two uppercase digits per byte, high half first, so 0x3F gives "3F" and Unhex can restore the
// bytes.
std::string HexBytes(const BYTE* p, ULONG cb) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (ULONG i = 0; i < cb; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace

// The block is zeroed, so a new identifier has cb 0; NewList and NewContact pass such a one to
// mean the root.
HeapId::HeapId() : id_(static_cast<_PB_ENTRY_ID*>(std::calloc(1, sizeof(_PB_ENTRY_ID)))) {}
HeapId::HeapId(const _PB_ENTRY_ID& from) : HeapId() { std::memcpy(id_, &from, sizeof from); }
HeapId::~HeapId() { std::free(id_); }
// The cap bounds the read to 256 bytes whatever cb holds.
std::string HeapId::Hex() const { return HexBytes(id_->ab, id_->cb > 256 ? 256 : id_->cb); }

HeapRecord::HeapRecord()
    : r_(static_cast<tagRecordDataFile*>(std::calloc(1, sizeof(tagRecordDataFile)))) {}
HeapRecord::~HeapRecord() { std::free(r_); }
HeapRecord& HeapRecord::Set(int field, const std::string& text) {
  qarnoe::StoreText(GetRecordFieldOffset(r_, field), qarnoe::FieldLength(field), text.c_str());
  return *this;
}
std::string HeapRecord::Get(int field) const {
  const char* place = GetRecordFieldOffset(r_, field);
  // A value that fills its field may have no terminator, so the field length bounds the scan.
  return std::string(place, strnlen(place, qarnoe::FieldLength(field)));
}

DriverBook::DriverBook(bool through_proxy, const std::string& name)
    : book_(FreshBookOptions{5, through_proxy, name}) {
  // These are EXPECT checks because the fatal ASSERT forms cannot be used in a constructor.
  EXPECT_TRUE(book_.opened()) << book_.path();
  if (through_proxy) {
    EXPECT_TRUE(book_.proxy().ok()) << "the proxy is not loaded";
  }
}

HeapId DriverBook::NewList(const std::string& name, const HeapId* parent) {
  HeapId where = parent != nullptr ? *parent : HeapId();
  HeapId out;
  std::string n = name;
  EXPECT_EQ(d().CreateFolder(where.get(), FOLDER_GENERIC, n.data(), out.get()), PB_OK) << name;
  return out;
}

HeapId DriverBook::NewContact(const std::string& given, const std::string& surname,
                              const HeapId* folder) {
  HeapRecord r;
  r.Set(qarnoe::kFieldSurname, given).Set(qarnoe::kFieldName, surname);
  HeapId where = folder != nullptr ? *folder : HeapId();
  HeapId out;
  EXPECT_EQ(d().CreateRecord(where.get(), r.get(), out.get(), nullptr), PB_OK) << given;
  return out;
}

namespace {

// The prefix keeps types apart: a long 1 prints "l:1" and a true boolean "b:1". A null string
// prints like an empty one.
std::string Printable(const SPropValue& v) {
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: return std::string("s:") + (v.Value.lpszA != nullptr ? v.Value.lpszA : "");
    case PT_LONG: return "l:" + std::to_string(v.Value.l);
    case PT_I2: return "i:" + std::to_string(v.Value.i);
    case PT_BOOLEAN: return std::string("b:") + (v.Value.b ? "1" : "0");
    case PT_I8: return "q:" + std::to_string(v.Value.li);
    case PT_SYSTIME:
      return "t:" + std::to_string(v.Value.ft.dwHighDateTime) + "." +
             std::to_string(v.Value.ft.dwLowDateTime);
    case PT_BINARY: return "x:" + HexBytes(v.Value.bin.lpb, v.Value.bin.cb);
    case PT_ERROR: return "e";
    default: return "?";
  }
}

// Entry identifiers of a container's contents table, with their object types.
std::vector<std::pair<std::string, ULONG>> Contents(IABContainer* container, IWABObject* wab) {
  std::vector<std::pair<std::string, ULONG>> out;
  ComRef<IMAPITable> table;
  if (container->GetContentsTable(0, table.put()) != S_OK) {
    ADD_FAILURE() << "no contents table";
    return out;
  }
  SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_OBJECT_TYPE}};
  if (table->SetColumns(columns.get(), 0) != S_OK) return out;
  for (;;) {
    RowSet rows(wab);
    // The end of the table is S_OK with no rows, so an empty batch has to stop the loop too.
    if (table->QueryRows(100, 0, rows.put()) != S_OK || !rows || rows->cRows == 0) break;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      // A column the row cannot supply comes back with an error type in its tag, so comparing the
      // whole tag rejects it.
      if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_ENTRYID) continue;
      out.emplace_back(HexBytes(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.cb),
                       row.lpProps[1].ulPropTag == PR_OBJECT_TYPE ? row.lpProps[1].Value.ul : 0);
    }
  }
  return out;
}

std::vector<BYTE> Unhex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

BookPrint DriverBook::Print() {
  BookPrint out;
  ComRef<IABContainer> root;
  if (qarnoe::OpenRoot(ab(), wab(), 0, root) != S_OK) {
    ADD_FAILURE() << "the root does not open";
    return out;
  }
  for (const auto& [hex, type] : Contents(root.get(), wab())) {
    EntryPrint& e = out[hex];
    e.type = type;
    std::vector<BYTE> bytes = Unhex(hex);
    ComRef<IABContainer> entry;
    ULONG t = 0;
    // With no interface named, the entry's default one is returned. A contact is therefore used
    // only through GetProps, which both kinds inherit from IMAPIProp.
    if (ab()->OpenEntry(ULONG(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()), nullptr,
                        0, &t, entry.put_unknown()) != S_OK) {
      // Key 0 holds the marker, so an entry that stops opening differs from its earlier print.
      e.props[0] = "<does not open>";
      continue;
    }
    ULONG n = 0;
    WabBuffer<SPropValue> values(wab());
    const HRESULT hr = entry->GetProps(nullptr, 0, &n, values.put());
    // MAPI_W_ERRORS_RETURNED still delivers the array, with the failed properties typed PT_ERROR.
    if ((hr == S_OK || hr == MAPI_W_ERRORS_RETURNED) && values) {
      for (ULONG i = 0; i < n; ++i) {
        const SPropValue& v = values.get()[i];
        switch (v.ulPropTag) {
          // The identifier is already the map key, and the row properties say nothing about the
          // entry's content.
          case PR_ENTRYID: case PR_RECORD_KEY: case PR_INSTANCE_KEY: case PR_ROWID:
            continue;
          default:
            e.props[v.ulPropTag] = Printable(v);
        }
      }
    }
    if (type == MAPI_DISTLIST) {
      for (const auto& [member, mtype] : Contents(entry.get(), wab())) e.members.push_back(member);
    }
  }
  return out;
}

// Covers removed, altered and added entries: from {A:1, B:1} to {B:2, C:1} the first loop gives A
// and B, the second C.
std::set<std::string> DriverBook::Changed(const BookPrint& before, const BookPrint& after) {
  std::set<std::string> out;
  for (const auto& [id, e] : before) {
    auto it = after.find(id);
    if (it == after.end() || !(it->second == e)) out.insert(id);
  }
  for (const auto& [id, e] : after)
    if (before.find(id) == before.end()) out.insert(id);
  return out;
}

}  // namespace qarn::test
