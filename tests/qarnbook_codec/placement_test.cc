// Values placed in the fields a book keeps: a value whose own field is not kept, or taken,
// goes to a free kept field of its kind in file order and is reported as placed; one with no
// place left is skipped and reported with its line; nothing lands in a field not kept.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "tools/qarnbook/codec/codec.h"

namespace qarnbook::codec {
namespace {

struct Read {
  std::vector<Contact> contacts;
  ImportReport report;
};

// Reads through the streaming reader, as the fields to keep are set on it. The source is declared
// before the reader and so is destroyed after it, which matters as the reader was given its
// address.
Read ReadPlaced(const std::string& name, const std::string& bytes, const FieldSet& kept) {
  StringSource source(bytes);
  const std::unique_ptr<ContactReader> reader =
      OpenContacts(DetectFormat(name, bytes), &source);
  // Must come before the first Next, so that the first contact is placed by the same rule as the
  // others.
  reader->PlaceIn(kept);
  Read read;
  // One Contact is handed to each call of Next, and the list gets a copy. The loop ends when Next
  // returns false, while the report gathers over all calls.
  for (Contact c; reader->Next(&c, &read.report);) read.contacts.push_back(c);
  return read;
}

std::string Placed(const ImportReport& r) {
  std::string s;
  for (const Issue& i : r.placed) {
    // Gives lines such as "4 EMAIL: stored in E-MAIL(O): ...", so one expected fragment covers the
    // line number, the property and the reason.
    s += std::to_string(i.line) + " " + i.subject + ": " + i.reason + "\n";
  }
  return s;
}

TEST(Placement, ValuesGoToKeptFieldsOfTheirKindInFileOrder) {
  FieldSet no_home_mail = AllFields();
  no_home_mail.reset(kEmailH);
  FieldSet few_phones = AllFields();
  // With these five gone, a car or pager number has no field of its own and must go to another
  // phone field.
  for (int f : {kTelCar, kTelOff, kTelOff2, kTelHome2, kPager}) few_phones.reset(f);
  FieldSet no_manager = AllFields();
  no_manager.reset(kManager);
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    FieldSet kept;
    std::vector<std::pair<int, std::string>> fields;  // expected values
    std::vector<std::string> placed, skipped;         // fragments of the report
  };
  const std::string head = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\n";
  const std::string tail = "END:VCARD\r\n";
  const Case cases[] = {
      {"every field kept: as before", "a.vcf",
       head + "EMAIL;TYPE=HOME:h@x.example\r\nEMAIL;TYPE=WORK:w@x.example\r\n" + tail,
       AllFields(), {{kEmailH, "h@x.example"}, {kEmailO, "w@x.example"}}, {}, {}},
      {"home e-mail without its field, first in the file", "a.vcf",
       head + "EMAIL;TYPE=HOME:h@x.example\r\nEMAIL;TYPE=WORK:w@x.example\r\n" + tail,
       no_home_mail, {{kEmailO, "h@x.example"}, {kEmailH, ""}},
       {"4 EMAIL: stored in E-MAIL(O): the book keeps no E-MAIL(H)"},
       {"5 EMAIL: not imported: no free field left for another e-mail address (\"w@x.example\")"}},
      {"phones past the kept ones of their type", "a.vcf",
       head + "TEL;TYPE=CAR:1111111\r\nTEL;TYPE=PAGER:2222222\r\nTEL;TYPE=WORK:3333333\r\n" + tail,
       few_phones, {{kPhoneStd, "1111111"}, {kPhoneH, "2222222"}, {kOther, "3333333"}},
       {"4 TEL: stored in PHONE(STD): the book keeps no TELCAR",
        "5 TEL: stored in PHONE(H): the book keeps no PAGER"}, {}},
      {"a CSV column whose field another took", "a.csv",
       "NAME,PHONE(STD),TELCAR,PHONE(H)\r\nDoe,1111111,2222222,3333333\r\n", few_phones,
       {{kPhoneStd, "1111111"}, {kPhoneH, "2222222"}, {kOther, "3333333"}},
       {"2 TELCAR: stored in PHONE(H): the book keeps no TELCAR",
        "2 PHONE(H): stored in OTHER: the fields of its type are taken"},
       {}},
      {"a kind without another field", "a.vcf", head + "X-MANAGER:Boss\r\n" + tail, no_manager,
       {{kManager, ""}}, {}, {"4 X-MANAGER: not imported: the book keeps no MANAGER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = ReadPlaced(c.file, c.bytes, c.kept);
    ASSERT_EQ(read.contacts.size(), 1u) << Reasons(read.report);
    const Contact& contact = read.contacts[0];
    for (const auto& [field, value] : c.fields) {
      EXPECT_EQ(contact[field], value) << FieldKeyword(field);
    }
    // Goes over all the fields, not just those the case lists, so a value put into a field that is
    // not kept is found wherever it landed.
    for (int n = 0; n < kFieldCount; ++n) {
      if (!c.kept[n]) {
        EXPECT_EQ(contact[n], "") << FieldKeyword(n) << " is not kept";
      }
    }
    for (const std::string& fragment : c.placed) {
      EXPECT_NE(Placed(read.report).find(fragment), std::string::npos)
          << fragment << "\n" << Placed(read.report);
    }
    // Searching for fragments would not notice an unexpected placement, so a case that lists none
    // requires an empty report of placed values.
    if (c.placed.empty()) {
      EXPECT_EQ(Placed(read.report), "");
    }
    for (const std::string& fragment : c.skipped) {
      EXPECT_NE(Reasons(read.report).find(fragment), std::string::npos)
          << fragment << "\n" << Reasons(read.report);
    }
  }
}

}  // namespace
}  // namespace qarnbook::codec
