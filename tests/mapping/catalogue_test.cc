// The catalogue with and without the OE5 flag, its labels, and the default mapping.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "src/host/afx.h"
#include "src/mapping/mapping.h"
#include "tests/support/host/driver_test_peer.h"
#include "tests/support/host/static_driver.h"
#include "tests/support/host/test_host.h"

namespace {

using Peer = DriverTestPeer;

// These 16 rows stand for named properties: their label and tag are blank below version 5 and
// filled from 5 on. They are the same rows that kPlaceholders lists, so the two tables have to
// change together.
const std::set<int> kNamedRows = {4, 20, 21, 22, 24, 34, 35, 36, 37, 38, 39, 40, 41, 54, 55, 56};

// Catalogue row -> placeholder k of the named property it stands for.
const std::pair<int, ULONG> kPlaceholders[] = {
    {4, 1},   {21, 2},  {22, 3},  {34, 4},  {35, 5},  {36, 6},  {37, 7},  {38, 8},
    {39, 9},  {40, 10}, {41, 11}, {24, 12}, {20, 13}, {54, 14}, {55, 15}, {56, 16}};

// The string loading a host provides: the resource library as the current resource handle.
void UseHostResources() {
  AFX_MODULE_STATE* state = AfxGetModuleState();
  InitQarnRes();
  state->m_hCurrentResourceHandle = GetModuleHandleA("qarnres.dll");
  ASSERT_NE(state->m_hCurrentResourceHandle, nullptr);
}

// The test parameter is the version given to the host settings; 4 stands for a host without the
// flag, 5 and above for one with it.
class CatalogueTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // The resource handle has to be in place before the driver is made, because the catalogue's
    // labels are loaded while the driver is being constructed.
    UseHostResources();
    host_ = std::make_unique<qarn::test::TestHost>(qarn::test::DefaultSettings(GetParam()));
    driver_ = qarn::test::MakeStaticDriver();
  }
  bool oe5() const { return GetParam() >= 5; }

  // Members are destroyed in reverse order, so the driver goes before the host it was made under.
  std::unique_ptr<qarn::test::TestHost> host_;
  std::unique_ptr<COutlkExprPbFile> driver_;
};

TEST_P(CatalogueTest, RowsFollowTheFlag) {
  EXPECT_EQ(Peer::oe5(*driver_), oe5() ? 1 : 0);
  _FIELDLIST* fields = nullptr;
  ASSERT_EQ(driver_->GetAvailableFields(&fields), PB_OK);
  ASSERT_EQ(fields, Peer::catalogue(*driver_)) << "the driver's own catalogue, not a copy";
  ASSERT_EQ(fields->ulCount, 57u);
  for (int r = 0; r < 57; ++r) {
    SCOPED_TRACE(r);
    const _FIELDLISTROW& row = fields->lpRows[r];
    EXPECT_EQ(row.lReserved, -1);
    // strnlen gives the full buffer size when there is no terminator, so a smaller result proves
    // the label ends inside its array.
    EXPECT_LT(strnlen(row.szLabel, sizeof(row.szLabel)), sizeof(row.szLabel));
    // Only a named row without the flag may be blank. Any other row needs both a label and a tag,
    // which also catches a plain row blanked by mistake.
    if (kNamedRows.count(r) != 0 && !oe5()) {
      EXPECT_STREQ(row.szLabel, "");
      EXPECT_EQ(row.ulPropTag, 0u);
    } else {
      EXPECT_STRNE(row.szLabel, "") << "label from the resource library";
      EXPECT_NE(row.ulPropTag, 0u);
    }
  }
  // Spot checks of plain rows, the two dates among them.
  EXPECT_EQ(fields->lpRows[0].ulPropTag, PR_DISPLAY_NAME_PREFIX_A);
  EXPECT_STREQ(fields->lpRows[0].szLabel, "Civilit\xE9");
  EXPECT_EQ(fields->lpRows[5].ulPropTag, PR_BIRTHDAY);
  EXPECT_EQ(fields->lpRows[6].ulPropTag, PR_WEDDING_ANNIVERSARY);
  EXPECT_EQ(fields->lpRows[13].ulPropTag, PR_TITLE_A);
  EXPECT_EQ(fields->lpRows[48].ulPropTag, PR_TTYTDD_PHONE_NUMBER_A);
  EXPECT_EQ(fields->lpRows[53].ulPropTag, PR_ASSISTANT_A);
  if (oe5()) {
    // With the flag, a named row carries the bare placeholder number as its tag: row 24 holds 12,
    // row 20 holds 13.
    for (const auto& [row, k] : kPlaceholders) {
      EXPECT_EQ(fields->lpRows[row].ulPropTag, k) << "row " << row;
    }
  }
}

TEST_P(CatalogueTest, DefaultMappingAndGetMapping) {
  _MAPTABLE* table = nullptr;
  // A second argument of 1 asks for the default mapping to be filled in; 0, used further down,
  // returns the table as it stands.
  ASSERT_EQ(driver_->GetMapping(&table, 1), PB_OK);
  ASSERT_EQ(table, Peer::mapping(*driver_));
  int mapped = 0;
  for (int f = 0; f < PB_FIELD_COUNT; ++f) {
    const LONG row = table->aMap[f];
    // This has to be an ASSERT, since the row is used as an index into the catalogue just below.
    ASSERT_TRUE(row == -1 || (row >= 0 && row < 57)) << "field " << f << ": " << row;
    if (row >= 0) {
      ++mapped;
      EXPECT_NE(Peer::catalogue(*driver_)->lpRows[row].ulPropTag, 0u)
          << "field " << f << " points at a blank row";
    }
  }
  // Of the 67 fields, field 32 and the 16 in the list below are never mapped by default, which
  // leaves 50. Without the flag the 16 fields that point at named rows drop out too, which leaves
  // 34.
  EXPECT_EQ(mapped, oe5() ? 50 : 34);

  // The default's particular choices.
  EXPECT_EQ(table->aMap[1], 1);    // SURNAME takes the given name
  EXPECT_EQ(table->aMap[3], 3);    // NAME takes the surname
  EXPECT_EQ(table->aMap[14], 17);  // PHONE(DIR): office location
  EXPECT_EQ(table->aMap[18], 48);  // BBS: TTY/TDD
  EXPECT_EQ(table->aMap[22], 15);  // E-MAIL(O): PR_EMAIL_ADDRESS_A
  EXPECT_EQ(table->aMap[32], -1);  // E-MAIL(H) is not mapped
  EXPECT_EQ(table->aMap[51], 5);
  EXPECT_EQ(table->aMap[52], 6);
  EXPECT_EQ(table->aMap[53], 49);
  EXPECT_EQ(table->aMap[56], 51);
  for (int f : {38, 48, 49, 50, 54, 55, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66}) {
    EXPECT_EQ(table->aMap[f], -1) << "field " << f;
  }
  EXPECT_EQ(table->aMap[19], oe5() ? 24 : -1);  // EMULATION: named property 12
  EXPECT_EQ(table->aMap[45], oe5() ? 55 : -1);

  // Host changes stay until a reset, which refills the same memory.
  table->aMap[32] = 15;
  // One edit maps a field the default leaves out, the other unmaps one it sets, so a reset that
  // only filled or only cleared entries would be noticed.
  table->aMap[1] = -1;
  driver_->OnMapTableChanged();
  _MAPTABLE* again = nullptr;
  ASSERT_EQ(driver_->GetMapping(&again, 0), PB_OK);
  EXPECT_EQ(again, table);
  EXPECT_EQ(again->aMap[32], 15);
  EXPECT_EQ(again->aMap[1], -1);
  // The reset writes into the table the host already holds, so a pointer from an earlier call
  // stays valid and sees the defaults return.
  ASSERT_EQ(driver_->GetMapping(&again, 1), PB_OK);
  EXPECT_EQ(again, table);
  EXPECT_EQ(again->aMap[32], -1);
  EXPECT_EQ(again->aMap[1], 1);
}

// Version 6 is there to show that the flag is a threshold and not a match on 5.
INSTANTIATE_TEST_SUITE_P(MailClient, CatalogueTest, ::testing::Values(4u, 5u, 6u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

TEST(Catalogue, WithoutCatalogueOrMappingTheQueriesFailAndLeaveTheOutParameter) {
  qarn::test::TestHost host;
  auto driver = qarn::test::MakeStaticDriver();
  EXPECT_EQ(driver->GetAvailableFields(nullptr), PB_ERROR);
  EXPECT_EQ(driver->GetMapping(nullptr, 1), PB_ERROR);

  // The null-argument calls come before this, so their failure cannot be put down to the freed
  // catalogue.
  Peer::FreeCatalogue(*driver);
  // The address 1 is never dereferenced; it is only compared afterwards, to show that a failed
  // call wrote nothing to the out parameter.
  auto* poison_fields = reinterpret_cast<_FIELDLIST*>(0x1);
  EXPECT_EQ(driver->GetAvailableFields(&poison_fields), PB_ERROR);
  EXPECT_EQ(poison_fields, reinterpret_cast<_FIELDLIST*>(0x1));

  delete Peer::mapping(*driver);
  // The peer hands out the driver's own pointer by reference. Clearing it after the delete makes
  // the driver see no mapping, and keeps it from using or freeing the table again.
  Peer::mapping(*driver) = nullptr;
  auto* poison_table = reinterpret_cast<_MAPTABLE*>(0x1);
  EXPECT_EQ(driver->GetMapping(&poison_table, 1), PB_ERROR);
  EXPECT_EQ(poison_table, reinterpret_cast<_MAPTABLE*>(0x1));
}

TEST(Catalogue, LabelsAreCutTo255CharactersAndMissingOnesLeftEmpty) {
  qarn::test::TestHost host;
  AFX_MODULE_STATE* state = AfxGetModuleState();
  HMODULE labels = LoadLibraryA(QARN_TEST_LONG_LABELS);
  ASSERT_NE(labels, nullptr);
  const HINSTANCE previous = state->m_hCurrentResourceHandle;
  state->m_hCurrentResourceHandle = labels;
  auto driver = qarn::test::MakeStaticDriver();
  // The handle can be put back at once because the labels were copied into the rows during
  // construction; the checks below read those copies.
  state->m_hCurrentResourceHandle = previous;

  const _FIELDLIST* fields = Peer::catalogue(*driver);
  EXPECT_EQ(std::string(fields->lpRows[0].szLabel), std::string(255, 'L'));
  EXPECT_EQ(std::string(fields->lpRows[1].szLabel), std::string(255, 'F'));
  // A label the resources lack leaves the row its tag.
  EXPECT_STREQ(fields->lpRows[2].szLabel, "");
  EXPECT_EQ(fields->lpRows[2].ulPropTag, PR_MIDDLE_NAME_A);
  // The driver is released first, so that it does not outlive the library its labels were loaded
  // from.
  driver.reset();
  FreeLibrary(labels);
}

// Whatever the host wrote into its table, readers see a row of the catalogue or nothing.
TEST(Mapping, EntriesOutsideTheCatalogueReadAsUnmapped) {
  _MAPTABLE table{};
  _FIELDLISTROW rows[57] = {};
  // Each row gets its own nonzero tag, so a wrong row cannot pass for the right one, nor for the 0
  // that means unmapped. Row 56, for example, has 0x10000038.
  for (int r = 0; r < 57; ++r) rows[r].ulPropTag = 0x10000000u + static_cast<ULONG>(r);
  _FIELDLIST catalogue{57, rows};
  struct Case {
    LONG entry;
    int row;
  };
  const Case cases[] = {{-1, -1}, {0, 0},         {56, 56},        {57, -1},
                        {-2, -1}, {1000000, -1}, {INT_MIN, -1},  {INT_MAX, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The other entries stay 0, which is a valid row, so a lookup that read the wrong field would
    // return row 0 and fail in all cases but the second.
    table.aMap[7] = c.entry;
    EXPECT_EQ(qarnoe::MappedRow(&table, 7), c.row);
    EXPECT_EQ(qarnoe::MappedTag(&catalogue, &table, 7),
              c.row < 0 ? 0u : 0x10000000u + static_cast<ULONG>(c.row));
  }
  // Fields run from 0 to 66, so -1 and 67 are the nearest numbers outside on either side.
  EXPECT_EQ(qarnoe::MappedRow(&table, -1), -1);
  EXPECT_EQ(qarnoe::MappedRow(&table, 67), -1);
  EXPECT_EQ(qarnoe::MappedRow(nullptr, 0), -1);
  EXPECT_EQ(qarnoe::CatalogueTag(&catalogue, 57), 0u);
  EXPECT_EQ(qarnoe::CatalogueTag(nullptr, 0), 0u);
  // Row 3 does exist in the array, with tag 0x10000003, but a count of 3 ends the catalogue at row
  // 2, so the answer has to be 0.
  _FIELDLIST short_catalogue{3, rows};
  EXPECT_EQ(qarnoe::CatalogueTag(&short_catalogue, 3), 0u) << "bounded by the row count";
}

}  // namespace
