// The driver frame: construction and destruction, the capability table, the operations this
// driver does not support, and the shared routines CopyEntryID and FreeProws.
#include "outlk_expr_pb_file.h"

#include <cstring>

#include "holders.h"
#include "version_info.h"

namespace {

struct Capability {
  const char* name;
  LONG answer;
};

// Tested in this order; the first equal name answers. "GetRecordState" names no operation of
// the class and is answered PB_OK all the same, as hosts expect.
constexpr Capability kCapabilities[] = {
    {"OpenBook", PB_OK},           {"SetOwner", PB_FALSE},
    {"CreateBook", PB_OK},         {"GetMapping", PB_OK},
    {"GetAvailableFields", PB_OK}, {"CloseBook", PB_OK},
    {"GetFolderID", PB_OK},        {"EnumFolders", PB_OK},
    {"CreateFolder", PB_OK},       {"DeleteFolder", PB_OK},
    {"RenameFolder", PB_OK},       {"EmptyFolder", PB_OK},
    {"GetFolderRecordCount", PB_OK}, {"ReadRecord", PB_OK},
    {"CreateRecord", PB_OK},       {"UpdateRecord", PB_OK},
    {"DeleteRecord", PB_OK},       {"MoveRecord", PB_OK},
    {"CopyRecord", PB_OK},         {"TagRecord", PB_OK},
    {"SetRecordAccess", PB_FALSE}, {"GetRecordState", PB_OK},
};

}  // namespace

COutlkExprPbFile::COutlkExprPbFile() {
  // The base part, the visited list and the null fields are in place (member initialisers).
  try {
    oe5_ = static_cast<ULONG>(GetOEVersion()) >= 5u ? 1 : 0;
    LoadAddressBookLibrary();
    BuildCatalogue();
    mapping_ = new _MAPTABLE();
    DefaultMapping();
  } catch (...) {
    // No destructor runs for an object whose constructor threw: release what was built.
    FreeCatalogue();
    delete mapping_;
    mapping_ = nullptr;
    if (wab_library_ != nullptr) FreeLibrary(wab_library_);
    wab_library_ = nullptr;
    throw;
  }
}

COutlkExprPbFile::~COutlkExprPbFile() {
  // A host that forgot CloseBook would leave the sink registered and the book open with the
  // library about to be unloaded under them: close first.
  if (addr_book_ != nullptr || advise_sink_ != nullptr) CloseBook();
  FreeCatalogue();
  delete mapping_;
  mapping_ = nullptr;
  if (wab_library_ != nullptr) {
    FreeLibrary(wab_library_);
    wab_library_ = nullptr;
  }
  visited_.clear();
}

LONG COutlkExprPbFile::IsFunctionAvailable(char* name) {
  return qarnoe::AtEdge([&]() -> LONG {
    if (name == nullptr) return PB_FALSE;
    for (const Capability& c : kCapabilities) {
      if (std::strcmp(name, c.name) == 0) return c.answer;
    }
    return PB_FALSE;
  });
}

LONG COutlkExprPbFile::SetOwner(char*, char) {
  return qarnoe::AtEdge([] { return PB_NOT_SUPPORTED; });
}

LONG COutlkExprPbFile::GetFileInfo(_FILE_INFO*) {
  return qarnoe::AtEdge([] { return PB_NOT_SUPPORTED; });
}

LONG COutlkExprPbFile::SetRecordAccess(_PB_ENTRY_ID*, _PB_ENTRY_ID*, ACCESS) {
  return qarnoe::AtEdge([] { return PB_NOT_SUPPORTED; });
}

// The host changed the table in place; every conversion reads it as it is.
void COutlkExprPbFile::OnMapTableChanged() {}

void COutlkExprPbFile::FreeProws(SRowSet* rows) {
  if (rows == nullptr || wab_object_ == nullptr) return;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    if (rows->aRow[i].lpProps != nullptr) wab_object_->FreeBuffer(rows->aRow[i].lpProps);
  }
  wab_object_->FreeBuffer(rows);
}

bool CopyEntryID(_PB_ENTRY_ID* target, SBinary value) {
  if (target == nullptr) return false;
  std::memset(target, 0, sizeof *target);
  if (value.cb > sizeof target->ab) return false;
  if (value.cb == 0) return true;
  if (value.lpb == nullptr) return false;
  target->cb = value.cb;
  std::memcpy(target->ab, value.lpb, value.cb);
  return true;
}

extern "C" {

// The engine's driver loader calls this once per book: a new object, or null when it could
// not be made. The host deletes it through the virtual destructor.
QARN_EXPORT CBasePbFile* QarnCreatePbFile() {
  try {
    return new COutlkExprPbFile();
  } catch (...) {
    return nullptr;
  }
}

QARN_EXPORT extern const QARN_VERSION_INFO QarnVersionInfo;
const QARN_VERSION_INFO QarnVersionInfo = {
    {3, 0, 0, 0},
    {2, 0, 1, 8},
    "3.00",
    "2.18",
    "000004b0",
    0,
    1200,
    1036,
    "Module d'acc\xC3\xA8s annuaire MS Outlook Express",
    "QARNOE",
    "QARNOE",
    "QARNOE.DLL",
};

}  // extern "C"
