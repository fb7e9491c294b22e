#pragma once
// 8-bit text between the code page a book's text is stored in and the program's active code
// page (GetACP). Where the two are the same every function returns at once, copying nothing.
// A character that one of them cannot hold is never replaced by another: the value is
// refused with MAPI_E_UNKNOWN_CPID (FORMAT.md, "Tables").

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wab/props.h"
#include "src/host/mapi.h"

namespace qarn::wab {

// True when the program's code page differs from book_code_page, so that text is converted.
bool ConvertsText(UINT book_code_page);

// `text` of code page `from` in code page `to`: true and *out, or false (*out unspecified)
// when a character of it is none of `from` or cannot be held by `to`.
bool ConvertText(UINT from, UINT to, std::string_view text, std::string* out);

// A value a program gives, made the book's: a PT_STRING8 converted into the book's code page
// in place. S_OK (other types untouched), or MAPI_E_UNKNOWN_CPID with *value unchanged.
SCODE TextIn(UINT book_code_page, Prop* value);

// Values handed out in one block (values[0, count), their data in `block` or linked to it):
// each PT_STRING8 converted into the program's code page, the new text linked to `block` with
// AllocateMore; one the program's code page cannot hold becomes PT_ERROR MAPI_E_UNKNOWN_CPID,
// and *errors is set. S_OK, or MAPI_E_NOT_ENOUGH_MEMORY with values as far as converted.
HRESULT TextOut(UINT book_code_page, SPropValue* values, ULONG count, void* block, bool* errors);

// The first stored PT_STRING8 value that the program's code page cannot hold, or null (always
// null when the code pages are the same).
const Prop* FirstUnshowable(UINT book_code_page, const Props& props);

// "its value of property 0x3001001E holds text of code page 65001 that this program's code
// page 1252 cannot hold", for the entry `p` belongs to.
std::string UnshowableText(UINT book_code_page, const Prop& p);

// A restriction as the book's stored text compares with it: its PT_STRING8 values in the
// book's code page. A value the book's code page cannot hold equals no stored value, so its
// RELOP_EQ becomes false and its RELOP_NE "the property exists as a string".
class BookRestriction {
 public:
  // The restriction to evaluate: `r` itself when nothing is converted, else a copy that lives
  // as long as this object. `r` must have passed the restriction check.
  const SRestriction* Make(UINT book_code_page, const SRestriction* r);

 private:
  SRestriction* Copy(UINT book_code_page, const SRestriction& r);
  std::deque<SRestriction> nodes_;  // deques: earlier addresses stay valid as they grow
  std::deque<std::vector<SRestriction>> children_;  // AND and OR arrays, sized once
  std::deque<SPropValue> values_;
  std::deque<std::string> texts_;
};

}  // namespace qarn::wab
