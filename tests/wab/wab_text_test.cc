// A book's 8-bit text in front of a program whose active code page is another: converted both
// ways where every character fits, refused per value or per entry where one does not, and the
// stored bytes never changed by a program that only read them.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wab/check.h"
#include "src/host/win32.h"
#include "tests/support/host/registry_file.h"
#include "tests/wab/wab_fixture.h"

extern "C" HRESULT QarnWabCheckBook(LPCSTR lpszFileName, ULONG ulFlags, ULONG cbContainerID,
                                    LPENTRYID lpContainerID, QARN_WAB_DAMAGE_PROC lpfnDamage,
                                    void* lpContext, QARN_WAB_CHECK* lpCheck);
extern "C" HRESULT QarnWabGetCodePage(LPCSTR lpszFileName, ULONG* lpulCodePage);

namespace qarn::wab_test {
namespace {

constexpr ULONG kNotes = PR_COMMENT_A;

class BookText : public testing::Test {
 protected:
  void SetUp() override { UseCodePage(1252); }
  void TearDown() override {
    registry_.reset();
    QarnReloadActiveCodePage();
  }
  // The program's active code page from now on (read again from the registry).
  void UseCodePage(UINT code_page) {
    qarn::test::RegistrySettings settings;
    settings.active_code_page = std::to_string(code_page);
    if (registry_) {
      registry_->Rewrite(settings);
    } else {
      registry_ = std::make_unique<qarn::test::ScopedRegistry>(dir_.File("registry.reg"), settings);
    }
    QarnReloadActiveCodePage();
    ASSERT_EQ(GetACP(), code_page);
  }
  // The stored bytes of every entry's name column, in row order, read past the library.
  std::vector<std::string> StoredNames() {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    EXPECT_EQ(sqlite3_open_v2(book_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM entries ORDER BY row", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      names.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                         size_t(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return names;
  }

  TempDir dir_;
  std::string book_ = dir_.File("book.wab");
  std::unique_ptr<qarn::test::ScopedRegistry> registry_;
};

// Every PR_DISPLAY_NAME_A of the book's table, each as the program reads it, or "<error X>".
std::vector<std::string> TableNames(const OpenBook& ob, const SRestriction* restriction = nullptr) {
  std::vector<std::string> names;
  IABContainer* pab = ob.Pab();
  IMAPITable* table = nullptr;
  EXPECT_EQ(pab->GetContentsTable(0, &table), S_OK);
  SizedSPropTagArray<2> cols{2, {PR_DISPLAY_NAME_A, kNotes}};
  EXPECT_EQ(table->SetColumns(cols.get(), 0), S_OK);
  if (restriction != nullptr) {
    EXPECT_EQ(table->Restrict(const_cast<SRestriction*>(restriction), 0), S_OK);
  }
  SRowSet* rows = nullptr;
  EXPECT_EQ(table->QueryRows(100, 0, &rows), S_OK);
  for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
    const SPropValue& v = rows->aRow[i].lpProps[0];
    names.push_back(v.ulPropTag == PR_DISPLAY_NAME_A
                        ? std::string(v.Value.lpszA)
                        : "<error " + std::to_string(v.Value.err) + ">");
  }
  FreeRows(ob.wab, rows);
  table->Release();
  pab->Release();
  return names;
}

SRestriction NameIs(ULONG relop, SPropValue* value) {
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {relop, PR_DISPLAY_NAME_A, value};
  return r;
}

std::string Error(SCODE sc) { return "<error " + std::to_string(sc) + ">"; }

// A program under UTF-8 handed a Windows-1252 or Shift_JIS book's bytes as they were stored,
// which it took for broken UTF-8; its own UTF-8 names were stored as such in the other code page.
TEST_F(BookText, TextOfABookOfAnotherCodePageIsConvertedBothWaysByteForByte) {
  struct Case {
    const char* name;
    UINT book, program;
    const char* stored;    // in the book's code page
    const char* shown;     // in the program's
    const char* notes_stored;
    const char* notes_shown;
  };
  const Case cases[] = {
      {"Latin-1 under UTF-8", 1252, 65001, "M\xFC" "ller", "Müller", "\xC7" "a va", "Ça va"},
      {"Japanese under UTF-8", 932, 65001, "\x8E\x52\x93\x63", "山田", "\x91\xBE\x98\x59", "太郎"},
      {"UTF-8 under Latin-1", 65001, 1252, "Zoë Müller", "Zo\xEB M\xFC" "ller", "Ça va",
       "\xC7" "a va"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(book_);
    UseCodePage(c.book);
    std::string made;
    {
      OpenBook ob(book_);
      ASSERT_EQ(ob.hr, S_OK);
      made = MakeEntry(ob, c.stored, MAPI_MAILUSER, {Str(kNotes, c.notes_stored)});
    }
    UseCodePage(c.program);
    std::string written;
    {
      OpenBook ob(book_);
      ASSERT_EQ(ob.hr, S_OK);
      IABContainer* entry = ob.OpenId(made);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(GetString(entry, ob.wab, PR_DISPLAY_NAME_A), c.shown);
      EXPECT_EQ(GetString(entry, ob.wab, kNotes), c.notes_shown);
      entry->Release();
      EXPECT_EQ(TableNames(ob), std::vector<std::string>{c.shown});
      SPropValue wanted = Str(PR_DISPLAY_NAME_A, c.shown);
      const SRestriction eq = NameIs(RELOP_EQ, &wanted);
      EXPECT_EQ(TableNames(ob, &eq), std::vector<std::string>{c.shown});
      // Written by this program: stored in the book's code page.
      written = MakeEntry(ob, c.shown, MAPI_MAILUSER, {Str(kNotes, c.notes_shown)});
      ASSERT_FALSE(written.empty());
    }
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{c.stored, c.stored}));
    UseCodePage(c.book);
    OpenBook ob(book_);
    for (const std::string& id : {made, written}) {
      IABContainer* entry = ob.OpenId(id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(GetString(entry, ob.wab, kNotes), c.notes_stored);
      entry->Release();
    }
  }
}

// What the program's code page cannot hold: a table shows the value as an error, OpenEntry
// refuses the entry (a host would write the record back without it), the rest reads as ever.
TEST_F(BookText, TextTheProgramCannotHoldIsRefusedWhileTheRestReads) {
  UseCodePage(65001);
  std::string ascii, japanese, mixed;
  {
    OpenBook ob(book_);
    ASSERT_EQ(ob.hr, S_OK);
    ascii = MakeEntry(ob, "Ann Smith");
    japanese = MakeEntry(ob, "日本");
    mixed = MakeEntry(ob, "Zoë", MAPI_MAILUSER, {Str(kNotes, "会議")});
  }
  const std::vector<std::string> stored = StoredNames();
  UseCodePage(1252);
  OpenBook ob(book_);
  ASSERT_EQ(ob.hr, S_OK);
  EXPECT_EQ(TableNames(ob), (std::vector<std::string>{"Ann Smith", Error(MAPI_E_UNKNOWN_CPID),
                                                      "Zo\xEB"}));
  struct Case { const char* name; const std::string& id; HRESULT status; };
  const Case cases[] = {{"ASCII", ascii, S_OK},
                        {"Japanese name", japanese, MAPI_E_UNKNOWN_CPID},
                        {"Japanese notes", mixed, MAPI_E_UNKNOWN_CPID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT status = E_FAIL;
    IABContainer* entry = ob.OpenId(c.id, MAPI_MODIFY, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(entry != nullptr, c.status == S_OK);
    if (entry != nullptr) entry->Release();
  }
  // The library's check names them, with the code pages.
  struct Found { std::vector<std::string> what; std::vector<HRESULT> status; } found;
  QARN_WAB_CHECK check{};
  check.cbSize = sizeof check;
  ASSERT_EQ(QarnWabCheckBook(book_.c_str(), QARN_WAB_CHECK_ENTRIES | QARN_WAB_CHECK_CODE_PAGE, 0,
                             nullptr,
                             [](const QARN_WAB_DAMAGE* d, void* context) {
                               auto* f = static_cast<Found*>(context);
                               f->what.push_back(d->lpszWhat);
                               f->status.push_back(d->hrStatus);
                               return 1;
                             },
                             &found, &check),
            S_OK);
  EXPECT_EQ(check.ulDamaged, 2u);
  ASSERT_EQ(found.what.size(), 2u);
  EXPECT_EQ(found.status[0], MAPI_E_UNKNOWN_CPID);
  EXPECT_NE(found.what[0].find("code page 65001"), std::string::npos) << found.what[0];
  EXPECT_NE(found.what[0].find("code page 1252"), std::string::npos) << found.what[0];
  // Without the flag the check finds nothing wrong: the book is not damaged.
  check = QARN_WAB_CHECK{};
  check.cbSize = sizeof check;
  ASSERT_EQ(QarnWabCheckBook(book_.c_str(), QARN_WAB_CHECK_ENTRIES, 0, nullptr, nullptr, nullptr,
                             &check),
            S_OK);
  EXPECT_EQ(check.ulDamaged, 0u);
  ULONG code_page = 0;
  EXPECT_EQ(QarnWabGetCodePage(book_.c_str(), &code_page), S_OK);
  EXPECT_EQ(code_page, 65001u);
  ob.Close();
  EXPECT_EQ(StoredNames(), stored) << "reading changed nothing";
}

// A character the book's code page cannot hold was stored as bytes of another code page.
TEST_F(BookText, AValueTheBookCannotHoldIsAProblemAndNothingIsWritten) {
  std::string id;
  {
    OpenBook ob(book_);  // made under 1252
    id = MakeEntry(ob, "Jan", MAPI_MAILUSER, {Str(kNotes, "old")});
  }
  const std::vector<std::string> stored = StoredNames();
  UseCodePage(65001);
  OpenBook ob(book_);
  IABContainer* entry = ob.OpenId(id);
  ASSERT_NE(entry, nullptr);
  SPropValue values[] = {Str(PR_DISPLAY_NAME_A, "日本"), Str(kNotes, "Ça va")};
  LPSPropProblemArray problems = nullptr;
  ASSERT_EQ(entry->SetProps(2, values, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
  EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_DISPLAY_NAME_A);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_UNKNOWN_CPID);
  ob.wab->FreeBuffer(problems);
  // A value it can hold went in; the refused one left the object as it was.
  EXPECT_EQ(GetString(entry, ob.wab, PR_DISPLAY_NAME_A), "Jan");
  EXPECT_EQ(GetString(entry, ob.wab, kNotes), "Ça va");
  entry->Release();
  EXPECT_EQ(StoredNames(), stored);
  // Nothing the book cannot hold equals a stored value: EQ keeps none, NE every named row.
  SPropValue japanese = Str(PR_DISPLAY_NAME_A, "日本");
  const SRestriction eq = NameIs(RELOP_EQ, &japanese);
  const SRestriction ne = NameIs(RELOP_NE, &japanese);
  EXPECT_EQ(TableNames(ob, &eq), std::vector<std::string>{});
  EXPECT_EQ(TableNames(ob, &ne), std::vector<std::string>{"Jan"});
  SRestriction either[] = {eq, ne};
  SRestriction any{};
  any.rt = RES_OR;
  any.res.resOr = {2, either};
  EXPECT_EQ(TableNames(ob, &any), std::vector<std::string>{"Jan"});
}

// Bytes planted in a book that are no text of its code page reached the program as they were.
TEST_F(BookText, PlantedBytesThatAreNoTextOfTheBooksCodePageAreRefused) {
  UseCodePage(65001);
  std::string id;
  {
    OpenBook ob(book_);
    id = MakeEntry(ob, "Jan");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE entries SET name=X'4AFF6E'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  UseCodePage(1252);
  OpenBook ob(book_);
  ASSERT_EQ(ob.hr, S_OK);
  EXPECT_EQ(TableNames(ob), std::vector<std::string>{Error(MAPI_E_UNKNOWN_CPID)});
}

// A code page the library has no converter for would reach the program as bytes of some other.
TEST_F(BookText, ABookOfACodePageThisLibraryDoesNotKnowIsRefusedNamingIt) {
  struct Case { const char* name; const char* value; const char* said; };
  const Case cases[] = {{"a DOS code page", "437", "code page 437"},
                        {"past 16 bits", "66001", "code page 66001"},
                        {"text", "'65001'", "no number"},
                        {"bytes", "X'FDE9'", "no number"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(book_ + suffix);
    { OpenBook made(book_); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(book_.c_str(), &db), SQLITE_OK);
    const std::string plant =
        std::string("UPDATE meta SET value=") + c.value + " WHERE key='code_page'";
    ASSERT_EQ(sqlite3_exec(db, plant.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(OpenBook(book_).hr, MAPI_E_UNKNOWN_CPID);
    QARN_WAB_CHECK check{};
    check.cbSize = sizeof check;
    ASSERT_EQ(QarnWabCheckBook(book_.c_str(), 0, 0, nullptr, nullptr, nullptr, &check), S_OK);
    EXPECT_EQ(check.hrOpen, MAPI_E_UNKNOWN_CPID);
    EXPECT_NE(std::string(check.szOpenDetail).find(c.said), std::string::npos) << check.szOpenDetail;
    ULONG code_page = 1;
    EXPECT_EQ(QarnWabGetCodePage(book_.c_str(), &code_page), MAPI_E_UNKNOWN_CPID);
    EXPECT_EQ(code_page, 0u);
  }
}

}  // namespace
}  // namespace qarn::wab_test
