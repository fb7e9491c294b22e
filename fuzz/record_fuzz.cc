// An 8382-byte host record from the input, in an exactly sized heap block, fed to CreateRecord
// (into the root or list a) and to UpdateRecord (of a contact of its own).
//
// Input: mode (1 byte), then the record's bytes, repeated to fill 8382 when shorter. Mode bit 0
// replaces every zero byte, so that no field has a terminator; bit 1 creates into list a; bit 2
// passes a long notes text that is not terminated within the record.
//
// Holds: no sanitizer report; no string value the book receives is longer than the field it
// came from (a property that several fields may fill is bound by the longest of them); nothing
// is left behind. A notes text given beside the record reaches the comment whole.
#include <cstring>
#include <map>

#include "driver_fixture.h"
#include "src/driver/folder_access.h"
#include "src/driver/holders.h"
#include "src/mapping/field_table.h"
#include "tests/support/host/driver_test_peer.h"

using namespace qarn::fuzz;

namespace {

// Longest field that can reach each string property under the mapping in force.
std::map<ULONG, size_t> Bounds(Fixture& f) {
  std::map<ULONG, size_t> out;
  _FIELDLIST* catalogue = DriverTestPeer::catalogue(f.d());
  _MAPTABLE* mapping = DriverTestPeer::mapping(f.d());
  if (catalogue == nullptr || mapping == nullptr) return out;
  for (int field = 0; field < PB_FIELD_COUNT; ++field) {
    const LONG row = mapping->aMap[field];
    if (row < 0 || ULONG(row) >= catalogue->ulCount) continue;
    const ULONG tag = catalogue->lpRows[row].ulPropTag;
    size_t& b = out[PROP_ID(tag)];
    b = std::max<size_t>(b, qarnoe::FieldLength(field));
  }
  // The display name is composed from the name fields, or is the company.
  out[PROP_ID(PR_DISPLAY_NAME_A)] = std::max<size_t>(out[PROP_ID(PR_DISPLAY_NAME_A)], 128);
  return out;
}

// `notes` is the notes text the operation was given: the whole of it is the comment.
void CheckValues(Fixture& f, const _PB_ENTRY_ID& id, const char* what, const std::string* notes) {
  std::map<ULONG, size_t> bounds = Bounds(f);
  if (notes != nullptr) {
    size_t& b = bounds[PROP_ID(PR_COMMENT_A)];
    b = std::max(b, notes->size());
  }
  qarnoe::ComRef<IABContainer> entry;
  FUZZ_CHECK(qarnoe::OpenById(f.ab(), id, 0, entry) == S_OK, "%s: the contact opens", what);
  ULONG n = 0;
  LPSPropValue values = nullptr;
  const HRESULT hr = entry->GetProps(nullptr, 0, &n, &values);
  FUZZ_CHECK(hr == S_OK || hr == MAPI_W_ERRORS_RETURNED, "%s: GetProps %08X", what, unsigned(hr));
  for (ULONG i = 0; values != nullptr && i < n; ++i) {
    const SPropValue& v = values[i];
    if (PROP_TYPE(v.ulPropTag) != PT_STRING8 || v.Value.lpszA == nullptr) continue;
    if (v.ulPropTag == PR_ADDRTYPE_A) continue;
    const size_t len = std::strlen(v.Value.lpszA);
    auto it = bounds.find(PROP_ID(v.ulPropTag));
    const size_t bound = it != bounds.end() ? it->second : 254;
    FUZZ_CHECK(len <= bound, "%s: property %08X holds %zu characters, its field %zu", what,
               unsigned(v.ulPropTag), len, bound);
  }
  f.wab()->FreeBuffer(values);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Fixture& f = GetFixture();
  const uint8_t mode = data[0];
  HeapRecord record;
  auto* bytes = reinterpret_cast<uint8_t*>(record.get());
  for (size_t i = 0; i < sizeof(tagRecordDataFile); ++i) {
    uint8_t b = data[1 + i % (size - 1)];
    if ((mode & 1) && b == 0) b = 'x';
    bytes[i] = b;
  }
  // Long notes, exactly sized and terminated, as the host passes them.
  std::string long_notes;
  if (mode & 4) long_notes.assign(size - 1 > 2000 ? 2000 : size - 1, 'n');

  HeapId folder;
  if (mode & 2) *folder.get() = f.list_a;
  HeapId made;
  f.proxy->ClearLog();
  const LONG rc = f.d().CreateRecord(folder.get(), record.get(), made.get(),
                                     (mode & 4) ? long_notes.c_str() : nullptr);
  FUZZ_CHECK(rc == PB_OK || rc == PB_ERROR, "CreateRecord answered %ld", long(rc));
  if (rc == PB_OK) {
    FUZZ_CHECK(made.get()->cb > 0 && made.get()->cb <= 256, "CreateRecord gave cb %u",
               made.get()->cb);
    CheckValues(f, *made.get(), "CreateRecord", (mode & 4) ? &long_notes : nullptr);
    // Update the contact just made with the same record (bytes flipped), then remove it.
    for (size_t i = 0; i < sizeof(tagRecordDataFile); i += 7) bytes[i] ^= 0x55;
    const LONG up = f.d().UpdateRecord(folder.get(), made.get(), record.get(), nullptr);
    FUZZ_CHECK(up == PB_OK || up == PB_ERROR, "UpdateRecord answered %ld", long(up));
    if (up == PB_OK) CheckValues(f, *made.get(), "UpdateRecord", nullptr);
    HeapId root;
    FUZZ_CHECK(f.d().DeleteRecord(root.get(), made.get()) == PB_OK, "removing the contact made");
  }
  f.proxy->ClearLog();
  CheckNothingLeft(f, "CreateRecord");
  return 0;
}
