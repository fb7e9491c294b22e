#pragma once
// Books written through the address-book library alone, as the driver would have written them
// (each of the benchmark contact's 50 values under the tag the driver reads it from, its named
// properties resolved by the same names), built in a folder where a commit costs little and
// then copied into the measured one; and the checks that a record read back carries every
// value, so that no benchmark times a field that is silently dropped.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "src/host/mapi.h"
#include "src/host/win32.h"
#include "src/mapping/catalogue_data.h"
#include "src/mapping/mapping.h"
#include "tests/support/host/test_host.h"

namespace qarn::bench {

inline void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) Die(std::string(what) + " failed: " + std::to_string(hr));
}

// ---- The contact, as the host record holds it ----

// Bytes of each engine field, computed once (FieldBytes builds a record each time).
inline const std::array<size_t, PB_FIELD_COUNT>& FieldSizes() {
  static const std::array<size_t, PB_FIELD_COUNT> sizes = [] {
    std::array<size_t, PB_FIELD_COUNT> s{};
    for (int f = 0; f < PB_FIELD_COUNT; ++f) s[static_cast<size_t>(f)] = FieldBytes(f);
    return s;
  }();
  return sizes;
}

inline std::string FieldString(tagRecordDataFile* record, int field) {
  const char* place = GetRecordFieldOffset(record, field);
  return std::string(place, strnlen(place, FieldSizes()[static_cast<size_t>(field)]));
}

// The 50 filled fields, the texts then the dates.
inline std::vector<int> FilledFields() {
  std::vector<int> fields(std::begin(kTextFields), std::end(kTextFields));
  fields.push_back(kBirthdayField);
  fields.push_back(kAnniversaryField);
  return fields;
}

// A text field that holds its value whole, "v1 field F of N": the contact number is read
// back from it.
inline int NumberField() {
  static const int field = [] {
    for (int f : kTextFields) {
      const std::string value = FieldValue(99999999, f);
      if (value.size() + 1 < FieldSizes()[static_cast<size_t>(f)]) return f;
    }
    Die("no field holds a whole value");
  }();
  return field;
}

inline int ContactOf(tagRecordDataFile* record) {
  const std::string text = FieldString(record, NumberField());
  const size_t at = text.rfind(" of ");
  if (at == std::string::npos) Die("no contact number in \"" + text + "\"");
  return std::atoi(text.c_str() + at + 4);
}

// Stops the run unless `record` carries every one of the 50 values of contact `contact`.
inline void CheckContact(tagRecordDataFile* record, int contact, const std::string& who) {
  auto want = std::make_unique<tagRecordDataFile>();
  FillRecord(want.get(), contact);
  for (int field : FilledFields()) {
    const std::string got = FieldString(record, field);
    const std::string expected = FieldString(want.get(), field);
    if (got != expected) {
      Die(who + ": field " + std::to_string(field) + " of contact " + std::to_string(contact) +
          " reads \"" + got + "\", stored \"" + expected + "\"");
    }
  }
}

// Midnight (UTC) of a YYYYMMDD date, as the driver writes a date field.
inline FILETIME DateTime(int yyyymmdd) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(yyyymmdd / 10000);
  st.wMonth = static_cast<WORD>(yyyymmdd / 100 % 100);
  st.wDay = static_cast<WORD>(yyyymmdd % 100);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) Die("SystemTimeToFileTime " + std::to_string(yyyymmdd));
  return ft;
}

inline _PB_ENTRY_ID HostId(const std::vector<BYTE>& bytes) {
  _PB_ENTRY_ID id{};
  if (bytes.size() > sizeof id.ab) Die("an identifier longer than the host's");
  id.cb = static_cast<ULONG>(bytes.size());
  std::memcpy(id.ab, bytes.data(), bytes.size());
  return id;
}

// ---- Where the driver keeps each field ----

// The engine field -> catalogue row mapping the driver uses: its default, read from a driver
// by ReadDriverMapping before the first book is written.
inline std::array<LONG, PB_FIELD_COUNT>& DriverRows() {
  static std::array<LONG, PB_FIELD_COUNT> rows{};
  return rows;
}

// The property sets of the driver's named properties, asked for by the same names.
inline GUID kPsetidAddress = {0x00062004, 0x0000, 0x0000,
                              {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline GUID kSecondPropertySet = {0xC1843281, 0x0585, 0x11D0,
                                  {0xB2, 0x90, 0x00, 0xAA, 0x00, 0x3C, 0xF6, 0x76}};

// ---- The address book through the library ----

class LibraryBook {
 public:
  explicit LibraryBook(const std::string& path) {
    library_ = LoadLibraryA(qarn::test::kWabLibraryPath);
    if (library_ == nullptr) Die("cannot load the address-book library");
    auto wab_open = reinterpret_cast<LPWABOPEN>(GetProcAddress(library_, WABOPEN_ENTRY_NAME));
    if (wab_open == nullptr) Die("no WABOpen");
    WAB_PARAM param{};
    param.cbSize = sizeof(param);
    std::string name = path;
    param.szFileName = name.data();
    Check(wab_open(&ab_, &wab_, &param, 0), "WABOpen");
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    Check(ab_->GetPAB(&cb, &pab), "GetPAB");
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    Check(ab_->OpenEntry(cb, pab, nullptr, MAPI_MODIFY, &type, &unknown), "OpenEntry(PAB)");
    wab_->FreeBuffer(pab);
    root_ = static_cast<IABContainer*>(unknown);
  }
  ~LibraryBook() {
    root_->Release();
    ab_->Release();
    wab_->Release();
    FreeLibrary(library_);
  }
  LibraryBook(const LibraryBook&) = delete;
  LibraryBook& operator=(const LibraryBook&) = delete;

  std::vector<BYTE> Create(std::vector<SPropValue> values) {
    LPMAPIPROP entry = nullptr;
    Check(root_->CreateEntry(0, nullptr, 0, &entry), "CreateEntry");
    Check(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), "SetProps");
    Check(entry->SaveChanges(KEEP_OPEN_READWRITE), "SaveChanges");
    SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue id = nullptr;
    Check(entry->GetProps(tags.get(), 0, &count, &id), "GetProps(PR_ENTRYID)");
    std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    wab_->FreeBuffer(id);
    entry->Release();
    return bytes;
  }

  // Contact `n` as the driver's CreateRecord leaves it: every mapped field under its tag, the
  // display name made from the record and the empty category.
  std::vector<BYTE> AddContact(int n) {
    if (!tags_resolved_) ResolveTags();
    auto record = std::make_unique<tagRecordDataFile>();
    FillRecord(record.get(), n);
    std::vector<SPropValue> values;
    for (int field : kTextFields) {
      SPropValue v{};
      v.ulPropTag = field_tag_[static_cast<size_t>(field)];
      v.Value.lpszA = GetRecordFieldOffset(record.get(), field);
      values.push_back(v);
    }
    for (auto [field, date] : {std::pair{kBirthdayField, BirthdayOf(n)},
                               std::pair{kAnniversaryField,
                                         AnniversaryOf(n)}}) {
      SPropValue v{};
      v.ulPropTag = field_tag_[static_cast<size_t>(field)];
      v.Value.ft = DateTime(date);
      values.push_back(v);
    }
    char display_name[128] = {};
    GetFullName(record.get(), display_name, 1, 1, 1, 1);
    display_name[sizeof display_name - 1] = '\0';
    if (display_name[0] == '\0') Die("no display name for contact " + std::to_string(n));
    char empty[1] = "";
    SPropValue display{}, category{};
    display.ulPropTag = PR_DISPLAY_NAME_A;
    display.Value.lpszA = display_name;
    category.ulPropTag = category_tag_;
    category.Value.lpszA = empty;
    values.push_back(display);
    values.push_back(category);
    return Create(values);
  }

  // A list with the folder kind `kind` stored, as the driver's CreateFolder stores it.
  std::vector<BYTE> AddList(const std::string& name, LONG kind = FOLDER_KIND3) {
    SPropValue v[3]{};
    v[0].ulPropTag = PR_OBJECT_TYPE;
    v[0].Value.l = MAPI_DISTLIST;
    v[1].ulPropTag = PR_DISPLAY_NAME_A;
    v[1].Value.lpszA = const_cast<char*>(name.c_str());
    v[2].ulPropTag = PR_FOLDER_TYPE;
    v[2].Value.l = kind;
    return Create({v[0], v[1], v[2]});
  }

  void AddMember(const std::vector<BYTE>& list, const std::vector<BYTE>& member) {
    AddMembers(list, {&member});
  }

  // Each member joins the list in a commit of its own, in the order given.
  void AddMembers(const std::vector<BYTE>& list, const std::vector<const std::vector<BYTE>*>& members) {
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    Check(ab_->OpenEntry(static_cast<ULONG>(list.size()),
                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(list.data())), nullptr,
                         MAPI_MODIFY, &type, &unknown),
          "OpenEntry(list)");
    auto* dist_list = static_cast<IDistList*>(unknown);
    for (const std::vector<BYTE>* member : members) {
      LPMAPIPROP entry = nullptr;
      Check(dist_list->CreateEntry(static_cast<ULONG>(member->size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(member->data())),
                                   0, &entry),
            "CreateEntry(member)");
      Check(entry->SaveChanges(0), "SaveChanges(member)");
      entry->Release();
    }
    dist_list->Release();
  }

 private:
  // The tag of every filled field in this book: the catalogue's fixed tag of the field's row,
  // or, for a named row, the identifier the book gives the driver's name for it.
  void ResolveTags() {
    namespace data = qarnoe::catalogue_data;
    GUID sets[2] = {kPsetidAddress, kSecondPropertySet};
    MAPINAMEID ids[data::kNamedProps] = {};
    LPMAPINAMEID names[data::kNamedProps] = {};
    for (int k = 0; k < data::kNamedProps; ++k) {
      ids[k].lpguid = &sets[data::kNamed[k].property_set];
      ids[k].ulKind = MNID_ID;
      ids[k].Kind.lID = data::kNamed[k].lid;
      names[k] = &ids[k];
    }
    LPSPropTagArray named = nullptr;
    Check(root_->GetIDsFromNames(data::kNamedProps, names, MAPI_CREATE, &named),
          "GetIDsFromNames");
    if (named == nullptr || named->cValues != static_cast<ULONG>(data::kNamedProps)) {
      Die("GetIDsFromNames answered a short array");
    }
    auto named_tag = [&](int k, ULONG type) {
      const ULONG id = PROP_ID(named->aulPropTag[k]);
      if (id < MIN_NAMED_PROP_ID) Die("named property " + std::to_string(k) + " got no id");
      return PROP_TAG(type, id);
    };
    for (int field : FilledFields()) {
      const LONG row = DriverRows()[static_cast<size_t>(field)];
      if (row < 0 || row >= qarnoe::kCatalogueRows) Die("field " + std::to_string(field) + " unmapped");
      const ULONG tag = data::kRows[row].tag;
      field_tag_[static_cast<size_t>(field)] =
          qarnoe::IsNamedPlaceholder(tag) ? named_tag(static_cast<int>(tag), PT_STRING8) : tag;
    }
    for (int k = 0; k < data::kNamedProps; ++k) {
      if (data::kNamed[k].target == data::kToCategoryTag) category_tag_ = named_tag(k, PT_STRING8);
    }
    wab_->FreeBuffer(named);
    for (int field : {kBirthdayField, kAnniversaryField}) {
      if (PROP_TYPE(field_tag_[static_cast<size_t>(field)]) != PT_SYSTIME) {
        Die("date field " + std::to_string(field) + " is not mapped onto a date");
      }
    }
    if (category_tag_ == 0) Die("no category name");
    tags_resolved_ = true;
  }

  HMODULE library_ = nullptr;
  IAddrBook* ab_ = nullptr;
  IWABObject* wab_ = nullptr;
  IABContainer* root_ = nullptr;
  bool tags_resolved_ = false;
  std::array<ULONG, PB_FIELD_COUNT> field_tag_{};
  ULONG category_tag_ = 0;
};

// The default mapping of a driver with mail client version 5 (checked by DriverBook), into
// DriverRows().
inline void ReadDriverMapping(qarn::test::TestHost& host) {
  { LibraryBook empty(host.Book("mapping.wab")); }
  DriverBook driver(host, "mapping.wab");
  _MAPTABLE* mapping = nullptr;
  if (driver->GetMapping(&mapping, 0) != PB_OK || mapping == nullptr) Die("GetMapping");
  std::copy(std::begin(mapping->aMap), std::end(mapping->aMap), DriverRows().begin());
}

// A folder of its own for building books before they are copied into the measured folder:
// a contact's commits cost little there. QARN_BENCH_STAGING=<dir> (default /dev/shm; "-"
// builds them in place).
class StagingDir {
 public:
  StagingDir() {
    const char* base = std::getenv("QARN_BENCH_STAGING");
    std::string where = base != nullptr && *base != '\0' ? base : "/dev/shm";
    if (where == "-") return;
    std::string pattern = where + "/qarn-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  // Empty when books are built in place.
  const std::string& path() const { return path_; }
  // Where to build the book that is to end at `book`.
  std::string For(const std::string& book) const {
    return path_.empty() ? book : path_ + "/" + std::filesystem::path(book).filename().string();
  }

 private:
  std::string path_;
};

// Copies a closed book into place and flushes it, so that no writeback of it runs during the
// timings. Nothing is done when `from` is `to`.
inline void MoveBookInto(const std::string& from, const std::string& to) {
  if (from == to) return;
  struct stat st{};
  if (stat((from + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    Die("the staged book still has a write-ahead log: " + from);
  }
  std::error_code error;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                  error)) {
    Die("copy " + from + " to " + to + ": " + error.message());
  }
  std::filesystem::remove(from, error);
  const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die("fsync " + to + ": " + std::strerror(errno));
  close(fd);
}

}  // namespace qarn::bench
