#pragma once
// The book's 8-bit text in the active code page of this program (the registry's, through the
// platform's conversions), and the terminal's text.

#include <string>
#include <string_view>

#include "src/host/win32.h"
#include "tools/qarnbook/codec/charset.h"

namespace qarnbook {

// The active code page's text; the same object for the life of the process.
const codec::BookText& ActiveBookText();
// The text of another code page (a book's, where it differs); lives as long as the process.
const codec::BookText& CodePageText(UINT code_page);
// What this program may write into a book of `book_code_page`: text both code pages hold, in
// this program's; ActiveBookText() itself where they are the same.
const codec::BookText& WritableText(UINT book_code_page);

// The terminal's text (nl_langinfo(CODESET) after setlocale) as UTF-8, and back. A locale
// that names no charset of its own (C, POSIX: ASCII) is taken as UTF-8, as qarnbook always
// took the terminal. ToTerminal writes '?' for a character the terminal cannot show.
// FromTerminal throws UsageError, naming `what`, for bytes that are no text of its charset.
std::string FromTerminal(const std::string& text, const std::string& what);
std::string ToTerminal(std::string_view utf8);
// Whether the terminal's charset is UTF-8, so that text passes as it is.
bool TerminalIsUtf8();

}  // namespace qarnbook
