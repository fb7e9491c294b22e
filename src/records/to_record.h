#pragma once
// The conversion of a contact into a host record, shared by ReadRecord, EnumRecords and the
// operations that read a record on their way (EmptyFolder, CopyRecord through ReadRecord).
//
// A ContactReadPlan is taken once per operation from the mapping table, the catalogue and the
// named-property tags; the property list and the conversion are both made from the same plan,
// so values and fields line up even if the host changes the mapping while a walk is running.

#include "../driver/holders.h"
#include "../host/engine.h"
#include "../host/mapi.h"

namespace qarnoe {

enum class ContactConversion {
  kRead,       // ReadRecord: 74 tags, dates filtered to 1752..2035, the long-notes buffer
  kEnumerate,  // EnumRecords: 73 tags (no PR_OBJECT_TYPE), every date, notes cut to the field
};

struct ContactReadPlan {
  // The tag engine field n is read from; 0 when the field is unmapped, or mapped onto a row that
  // holds no property tag (a blank row, or a named row not resolved).
  ULONG field_tag[PB_FIELD_COUNT];
  // The named-property tags; 0 when they hold no property of this book (OE5 flag clear or
  // unresolved): such a value is absent for every contact.
  ULONG selection_tag;
  ULONG ringtones_tag;
  ULONG category_tag;
};

// The plan for the current mapping. Fields mapped outside -1 and 0 to 56 count as unmapped.
ContactReadPlan MakeContactReadPlan(const _FIELDLIST* catalogue, const _MAPTABLE* mapping,
                                    ULONG selection_tag, ULONG ringtones_tag,
                                    ULONG category_tag);

// Number of tags in the property list of a conversion: 74 or 73.
ULONG ContactTagCount(ContactConversion mode);

// The property list in a buffer of the WAB object's allocator. S_OK and *tags set, or the
// allocator's failure and *tags empty. Positions without a property of their own (unmapped
// fields, tags that are 0) hold PR_DISPLAY_NAME_A as a filler whose value is never used.
HRESULT BuildContactTagList(const ContactReadPlan& plan, ContactConversion mode, IWABObject* wab,
                            WabBuffer<SPropTagArray>& tags);

// The outputs of one conversion; null pointers are not written.
struct ContactRecordOut {
  tagRecordDataFile* record = nullptr;
  _PB_ENTRY_ID* entry = nullptr;   // the contact's PR_ENTRYID
  SELECTION* selection = nullptr;  // the tag state
  char** notes = nullptr;          // kRead only: a malloc'ed buffer when NOTES does not fit
};

// Converts the values GetProps returned for the plan's property list into the record. Fails,
// writing nothing at all, when the contact's identifier is asked for and missing or longer than
// 256 bytes, or when the long-notes buffer cannot be allocated; every other fault of a value
// (absent, wrong type, a time the calendar refuses) leaves its field empty.
//
// kRead overwrites fields 0 to 66 and leaves ALIAS; kEnumerate expects a zero-filled record and
// writes only what it has a value for.
bool ConvertContactToRecord(const ContactReadPlan& plan, ContactConversion mode,
                            const SPropValue* values, ULONG count, const ContactRecordOut& out);

}  // namespace qarnoe
