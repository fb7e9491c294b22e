/*
 * Gives tests a way past the access checks of COutlkExprPbFile: static functions take a driver and
 * hand back a reference to a private field, or pass their arguments on to a private function. The
 * class has no state of its own, so what a test writes through a reference changes the driver
 * itself. It works by friendship, so the class name must match the driver's friend declaration,
 * and a private member renamed there must be renamed here too.
 */
#pragma once
// Tests reach COutlkExprPbFile's private state and functions through this friend. Every field
// is a reference, so a test can read it or set it up; every private function is forwarded.

#include "src/driver/outlk_expr_pb_file.h"

class DriverTestPeer {
 public:
  using D = COutlkExprPbFile;

  // ---- Object state ----
  static int& oe5(D& d) { return d.oe5_; }
  // The vector keeps owning its entries: a test that takes a raw pointer out of it must not delete
  // it.
  static std::vector<std::unique_ptr<_PB_ENTRY_ID>>& visited(D& d) { return d.visited_; }
  static ULONG& nesting_level(D& d) { return d.nesting_level_; }
  static HMODULE& wab_library(D& d) { return d.wab_library_; }
  static IAddrBook*& addr_book(D& d) { return d.addr_book_; }
  static IWABObject*& wab_object(D& d) { return d.wab_object_; }
  static _FIELDLIST*& catalogue(D& d) { return d.catalogue_; }
  static _MAPTABLE*& mapping(D& d) { return d.mapping_; }
  // Returns the array by reference, so its size stays part of the type and sizeof gives 256, not a
  // pointer's size.
  static char (&search_name(D& d))[256] { return d.search_name_; }
  static _PB_ENTRY_ID& found_folder(D& d) { return d.found_folder_; }
  static LONG& search_level(D& d) { return d.search_level_; }
  static int& named_props_resolved(D& d) { return d.named_props_resolved_; }
  static ULONG& advise_connection(D& d) { return d.advise_connection_; }
  static CAdviseSink*& advise_sink(D& d) { return d.advise_sink_; }
  static ULONG& selection_tag(D& d) { return d.selection_tag_; }
  static ULONG& ringtones_tag(D& d) { return d.ringtones_tag_; }
  static ULONG& category_tag(D& d) { return d.category_tag_; }

  // ---- Private functions ----
  static void FreeProws(D& d, SRowSet* rows) { d.FreeProws(rows); }
  static void LoadAddressBookLibrary(D& d) { d.LoadAddressBookLibrary(); }
  static void BuildCatalogue(D& d) { d.BuildCatalogue(); }
  static void FreeCatalogue(D& d) { d.FreeCatalogue(); }
  static void DefaultMapping(D& d) { d.DefaultMapping(); }
  static LONG UpdateExtendedProperties(D& d, IMAPIProp* object, bool create) {
    return d.UpdateExtendedProperties(object, create);
  }
  static void ResetNamedProperties(D& d) { d.ResetNamedProperties(); }
  // Called on the class and not on a driver: the function is static, and value is handed on
  // unchanged.
  static int MatchFolderProc(FOLDERTYPES kind, char* name, ULONG level, _PB_ENTRY_ID* entry,
                             int kind_known, LONG_PTR value) {
    return D::MatchFolderProc(kind, name, level, entry, kind_known, value);
  }
  static LONG DeleteDistList(D& d, _PB_ENTRY_ID* list, IABContainer* book) {
    return d.DeleteDistList(list, book);
  }
  static bool GetItemEntryID(D& d, _PB_ENTRY_ID* folder, ULONG index, _PB_ENTRY_ID* entry) {
    return d.GetItemEntryID(folder, index, entry);
  }
  static LONG GetValidMapFieldCount(D& d, tagRecordDataFile* record, int* count) {
    return d.GetValidMapFieldCount(record, count);
  }
};
