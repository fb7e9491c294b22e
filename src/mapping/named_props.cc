// Named properties: the 19 names resolved into tags of the open book.
#include <array>

#include "../driver/holders.h"
#include "../driver/outlk_expr_pb_file.h"
#include "catalogue_data.h"
#include "mapping.h"

namespace {

using qarnoe::catalogue_data::kNamed;
using qarnoe::catalogue_data::kNamedProps;

constexpr GUID kPsetidAddress = {0x00062004, 0x0000, 0x0000,
                                 {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kSecondPropertySet = {0xC1843281, 0x0585, 0x11D0,
                                     {0xB2, 0x90, 0x00, 0xAA, 0x00, 0x3C, 0xF6, 0x76}};

// A tag array from GetIDsFromNames, freed through the WAB object.
using TagArray = qarnoe::WabBuffer<SPropTagArray>;

// The answer is read from the book: a short array or an identifier outside the named range
// would put a foreign tag into the catalogue.
bool UsableTags(const SPropTagArray* tags) {
  if (tags == nullptr || tags->cValues != static_cast<ULONG>(kNamedProps)) return false;
  for (int k = 0; k < kNamedProps; ++k) {
    const ULONG id = PROP_ID(tags->aulPropTag[k]);
    if (id < MIN_NAMED_PROP_ID || id > MAX_NAMED_PROP_ID) return false;
  }
  return true;
}

}  // namespace

LONG COutlkExprPbFile::UpdateExtendedProperties(IMAPIProp* object, bool create) {
  if (oe5_ == 0 || named_props_resolved_ != 0) return 0;
  if (object == nullptr || wab_object_ == nullptr || catalogue_ == nullptr) return 1;

  // The two GUIDs live on this frame for the whole call: the names point at them.
  GUID property_sets[2] = {kPsetidAddress, kSecondPropertySet};
  qarnoe::WabBuffer<LPMAPINAMEID> names(wab_object_);
  // An array of pointers to the names, as GetIDsFromNames takes it.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  if (!qarnoe::Succeeded(wab_object_->AllocateBuffer(kNamedProps * sizeof(LPMAPINAMEID), names.put_void())) ||
      !names) {
    return 1;
  }
  for (int k = 0; k < kNamedProps; ++k) names.get()[k] = nullptr;
  for (int k = 0; k < kNamedProps; ++k) {
    LPVOID name = nullptr;
    if (!qarnoe::Succeeded(wab_object_->AllocateMore(sizeof(MAPINAMEID), names.get(), &name)) ||
        name == nullptr) {
      return 1;
    }
    auto* id = static_cast<LPMAPINAMEID>(name);
    id->lpguid = &property_sets[kNamed[k].property_set];
    id->ulKind = MNID_ID;
    id->Kind.lID = kNamed[k].lid;
    names.get()[k] = id;
  }

  TagArray tags(wab_object_);
  HRESULT hr;
  if (create) {
    hr = object->GetIDsFromNames(kNamedProps, names.get(), MAPI_CREATE, tags.put());
  } else {
    hr = object->GetIDsFromNames(kNamedProps, names.get(), 0, tags.put());
    if (!qarnoe::Succeeded(hr)) {
      // Some name is missing (MAPI_W_ERRORS_RETURNED) or the lookup failed: ask again and let
      // the book create what it lacks.
      tags.reset();
      hr = object->GetIDsFromNames(kNamedProps, names.get(), MAPI_CREATE, tags.put());
    }
  }
  if (!qarnoe::Succeeded(hr) || !UsableTags(tags.get())) return 1;  // nothing stored: the next caller retries

  const SPropTagArray* resolved = tags.get();
  for (int k = 0; k < kNamedProps; ++k) {
    const ULONG id = PROP_ID(resolved->aulPropTag[k]);
    switch (kNamed[k].target) {
      case qarnoe::catalogue_data::kToSelectionTag:
        selection_tag_ = PROP_TAG(PT_BOOLEAN, id);
        break;
      case qarnoe::catalogue_data::kToRingtonesTag:
        ringtones_tag_ = PROP_TAG(PT_STRING8, id);
        break;
      case qarnoe::catalogue_data::kToCategoryTag:
        category_tag_ = PROP_TAG(PT_STRING8, id);
        break;
      default:
        catalogue_->lpRows[kNamed[k].target].ulPropTag = PROP_TAG(PT_STRING8, id);
        break;
    }
  }
  named_props_resolved_ = 1;
  return 0;
}

void COutlkExprPbFile::ResetNamedProperties() {
  // The next book gets its own tags: the catalogue shows placeholders again until then.
  if (catalogue_ != nullptr && oe5_ != 0) {
    for (int k = 1; k <= qarnoe::kNamedCatalogueRows; ++k) {
      catalogue_->lpRows[kNamed[k].target].ulPropTag = static_cast<ULONG>(k);
    }
  }
  selection_tag_ = PR_DISPLAY_NAME_A;
  ringtones_tag_ = 0;
  category_tag_ = 0;
  named_props_resolved_ = 0;
}
