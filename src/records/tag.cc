// Tagging records: the mark is a boolean named property on the contact itself.
#include "../driver/folder_access.h"
#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"

LONG COutlkExprPbFile::TagRecord(_PB_ENTRY_ID* folder, _PB_ENTRY_ID* record,
                                 SELECTION selection) {
  return qarnoe::AtEdge([&]() -> LONG {
    // Without the named properties there is nowhere to keep the mark; hosts expect PB_OK.
    if (oe5_ == 0) return PB_OK;
    if (folder == nullptr || record == nullptr) return PB_ERROR;
    if (folder->cb > sizeof folder->ab || record->cb > sizeof record->ab) return PB_ERROR;
    if (addr_book_ == nullptr || wab_object_ == nullptr) return PB_ERROR;

    qarnoe::ComRef<IABContainer> opened;
    if (!qarnoe::Succeeded(
            qarnoe::OpenFolder(addr_book_, wab_object_, *folder, MAPI_MODIFY, opened))) {
      return PB_ERROR;
    }
    if (UpdateExtendedProperties(opened.get(), false) != 0) return PB_ERROR;

    qarnoe::WabBuffer<SPropValue> value(wab_object_);
    if (!qarnoe::Succeeded(wab_object_->AllocateBuffer(sizeof(SPropValue), value.put_void())) || !value) {
      return PB_ERROR;
    }
    value->ulPropTag = selection_tag_;
    value->dwAlignPad = 0;
    value->Value.b = selection == SEL_TAGGED ? 1 : 0;

    // Through the folder object, not the address book.
    qarnoe::ComRef<IMailUser> contact;
    if (!qarnoe::Succeeded(qarnoe::OpenByIdIn(opened.get(), *record, MAPI_MODIFY, contact))) {
      return PB_ERROR;
    }
    if (!qarnoe::Succeeded(qarnoe::SetPropsStrict(contact.get(), wab_object_, 1, value.get()))) {
      return PB_ERROR;
    }
    return qarnoe::Succeeded(contact->SaveChanges(0)) ? PB_OK : PB_ERROR;
  });
}
