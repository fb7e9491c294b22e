// The engine field table against the host's record, and the text rule at field boundaries.
#include "src/mapping/field_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qarnoe {
namespace {

// Adds up the lengths of the rows before the given one. The table has one row ahead of field 0, so
// field n is row n + 1 and callers add the 1 themselves.
size_t RowOffset(int row) {
  size_t offset = 0;
  for (int r = 0; r < row; ++r) offset += kEngineFieldTable[r].length;
  return offset;
}

// The length is bounded by the array, so a keyword without a terminator is not read past its end.
// Trailing blanks are kept, as the padding test needs them.
std::string Keyword(int row) {
  const EngineFieldRow& r = kEngineFieldTable[row];
  return std::string(r.keyword, strnlen(r.keyword, sizeof(r.keyword)));
}

TEST(FieldTable, RowsArePackedSeventeenBytesWithLittleEndianLengths) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(kEngineFieldTable);
  // Row 24 is URL(O), 254 bytes long: 0xFE 0x00 0x00 0x00 at bytes 13..16 of the row.
  const unsigned char* url = bytes + 24 * 17;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(url)), "URL(O)");
  // A row is 12 bytes of keyword, one of type and four of length, 17 in all, so the type sits at
  // byte 12.
  EXPECT_EQ(url[12], 'C');
  EXPECT_EQ(url[13], 0xFE);
  EXPECT_EQ(url[14], 0);
  EXPECT_EQ(url[15], 0);
  EXPECT_EQ(url[16], 0);
  // Any alignment padding between or inside the rows would make the table larger than 68 times 17,
  // or 1156 bytes.
  EXPECT_EQ(sizeof(kEngineFieldTable), 68u * 17u);
}

TEST(FieldTable, OffsetsMatchTheRecordAndTheEngine) {
  EXPECT_EQ(RowOffset(kTableRows), sizeof(tagRecordDataFile));
  EXPECT_EQ(RowOffset(kFieldTitle + 1), 24u) << "field 0 is TITLE, not ALIAS";
  EXPECT_EQ(Keyword(kFieldTitle + 1), "TITLE");
  EXPECT_EQ(Keyword(66 + 1), "RES6     ");
  // RES6 is 128 bytes long, so it starts at 8254 and ends at 8382.
  EXPECT_EQ(RowOffset(67) + FieldLength(66), 8382u) << "RES6 ends the record";
  EXPECT_EQ(RowOffset(kFieldCompany + 1), kOffsetCompany);
  EXPECT_EQ(RowOffset(kFieldLastModif + 1), kOffsetLastModif);
  EXPECT_EQ(RowOffset(kFieldRingtones + 1), kOffsetRingtones);
  EXPECT_EQ(RowOffset(kFieldCategory + 1), kOffsetCategory);

  // The engine's GetRecordFieldOffset places field n where our table does.
  tagRecordDataFile record{};
  char* base = reinterpret_cast<char*>(&record);
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    SCOPED_TRACE(Keyword(n + 1));
    // The engine takes the field number and the table the row number, hence n here and n + 1
    // below.
    char* place = GetRecordFieldOffset(&record, n);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(static_cast<size_t>(place - base), RowOffset(n + 1));
  }
}

TEST(FieldTable, KeywordsTypesAndPadding) {
  int numeric = 0;
  for (int row = 0; row < kTableRows; ++row) {
    SCOPED_TRACE(row);
    const EngineFieldRow& r = kEngineFieldTable[row];
    const std::string keyword = Keyword(row);
    ASSERT_LT(keyword.size(), sizeof(r.keyword)) << "terminated within 12 bytes";
    // Row 47 and the rows from 51 on have keywords filled with blanks to nine characters.
    // ASSISTANT has nine letters already and so shows no blank.
    const bool padded = row == 47 || row >= 51;
    if (padded) {
      EXPECT_EQ(keyword.size(), 9u) << '"' << keyword << '"';
    } else {
      EXPECT_NE(keyword.back(), ' ') << '"' << keyword << '"';
    }
    if (r.type == 'N') ++numeric;
    EXPECT_TRUE(r.type == 'C' || r.type == 'N');
  }
  EXPECT_EQ(numeric, 2);
  EXPECT_EQ(Keyword(47), "OTHER    ");
  EXPECT_EQ(Keyword(51), "CATEGORY ");
  EXPECT_EQ(Keyword(56), "ASSISTANT");
  EXPECT_EQ(kEngineFieldTable[20].type, 'N');  // EMULATION
  EXPECT_EQ(kEngineFieldTable[39].type, 'N');  // TYPEPREF
}

TEST(FieldTable, FieldLengthOutsideTheFieldsIsZero) {
  // A field of -1 would land on row 0, which is in the table but belongs to no field, so it must
  // give 0 and not that row's length.
  EXPECT_EQ(FieldLength(-1), 0u);
  EXPECT_EQ(FieldLength(67), 0u);
  EXPECT_EQ(FieldLength(0), 32u);
  EXPECT_EQ(FieldLength(19), 4u);
  EXPECT_EQ(FieldLength(66), 128u);
}

// The text rule: at most L - 1 characters and a terminator, never a byte outside the field.
TEST(FieldTable, StoreTextAtFieldBoundaries) {
  struct Case {
    const char* name;
    int field;
    size_t text_size;
    size_t stored;
  };
  // The stored size is the smaller of the text size and L - 1: 300 characters into 254 bytes leave
  // 253. COMPANY is tried on both sides of its limit, where 127 just fits and 128 loses one.
  const Case cases[] = {
      {"300 into URL(O)", 23, 300, 253},     {"127 into COMPANY", kFieldCompany, 127, 127},
      {"128 into COMPANY", kFieldCompany, 128, 127}, {"EMULATION", 19, 10, 3},
      {"empty into TITLE", kFieldTitle, 0, 0},       {"RES6 ends the record", 66, 500, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagRecordDataFile record;
    // The filler is neither zero nor the text's letter, so a stray terminator or zero padding
    // shows up as well as stray text.
    std::memset(&record, 0x5A, sizeof(record));
    char* base = reinterpret_cast<char*>(&record);
    const size_t offset = RowOffset(c.field + 1);
    const uint32_t length = FieldLength(c.field);
    const std::string text(c.text_size, 'x');
    StoreText(base + offset, length, text.c_str());
    EXPECT_EQ(strnlen(base + offset, length), c.stored);
    EXPECT_EQ(base[offset + c.stored], '\0');
    EXPECT_EQ(std::string(base + offset, c.stored), text.substr(0, c.stored));
    // Before and after the field nothing moved; inside, behind the terminator, neither.
    for (size_t i = 0; i < sizeof(record); ++i) {
      // The text and its terminator are the only bytes allowed to change, from offset to offset +
      // stored inclusive.
      if (i >= offset && i <= offset + c.stored) continue;
      ASSERT_EQ(static_cast<unsigned char>(base[i]), 0x5A) << "byte " << i << " changed";
    }
  }
}

TEST(FieldTable, StoreTextOfLongTextPutsTerminatorAtTheLastByte) {
  tagRecordDataFile record{};
  // With the next field full of letters, a terminator written one byte too far, at index 254,
  // would overwrite its first 'h'.
  std::memset(record.ADDRESS_H, 'h', sizeof(record.ADDRESS_H));
  const std::string text(300, 'u');
  StoreText(record.URL_O, FieldLength(23), text.c_str());
  EXPECT_EQ(record.URL_O[253], '\0');
  EXPECT_EQ(record.URL_O[252], 'u');
  EXPECT_EQ(record.ADDRESS_H[0], 'h') << "the next field is untouched";
}

TEST(FieldTable, FieldTextNeverReadsPastTheField) {
  tagRecordDataFile record{};
  std::memset(record.EMULATION, 'e', sizeof(record.EMULATION));  // no terminator
  std::memset(record.PAGER, 'p', 10);
  size_t size = 99;
  // All four bytes are letters, so only the length can stop the scan. The 99 put in size
  // beforehand shows that the call really sets it.
  const char* text = FieldText(record.EMULATION, FieldLength(19), &size);
  EXPECT_EQ(text, record.EMULATION);
  EXPECT_EQ(size, 4u);
  StoreText(record.TITLE, FieldLength(0), "Dr");
  // Here the terminator ends the text after two characters, well before the field's 32 bytes.
  FieldText(record.TITLE, FieldLength(0), &size);
  EXPECT_EQ(size, 2u);
}

TEST(FieldTable, EmptyFieldClearsOnlyTheFirstByte) {
  tagRecordDataFile record{};
  StoreText(record.COMPANY, FieldLength(kFieldCompany), "Acme");
  EmptyField(record.COMPANY);
  EXPECT_EQ(record.COMPANY[0], '\0');
  // The rest of the old text stays in the record behind the terminator, so an emptied field reads
  // as empty but is not wiped.
  EXPECT_EQ(record.COMPANY[1], 'c');
}

}  // namespace
}  // namespace qarnoe
