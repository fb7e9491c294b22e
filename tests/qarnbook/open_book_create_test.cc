// A host asks to make anew the book it has open: the driver refuses, and the book it keeps
// open goes on working beside every other program.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/qarnbook/foreign_host.h"
#include "tests/qarnbook/harness.h"
#include "tools/qarnbook/codec/contact.h"

namespace qarnbook_test {
namespace {

namespace codec = qarnbook::codec;

// The refusal looked at the book through a descriptor of its own and closed it, which drops
// every SQLite lock of the process on the file: the next program to close the book took it
// for the last one, checkpointed and deleted the -wal and -shm the host still wrote to, and
// what the host saved after that never reached the book.
TEST_F(Qarnbook, ARefusedCreateOfTheOpenBookLostWhatTheHostSavedAfter) {
  ForeignHost host(registry_, book_, [&](ForeignHost& self, CBasePbFile* driver) {
    std::string name = book_;
    self.Report("create " + std::to_string(driver->CreateBook(nullptr, name.data())));
    const Result other = Q({"add", "NAME=Other"});
    self.Report("other program " + std::to_string(other.status));
    tagRecordDataFile record{};
    std::strcpy(GetRecordFieldOffset(&record, codec::kName), "Kept");
    _PB_ENTRY_ID root{}, entry{};
    self.Report("record " + std::to_string(driver->CreateRecord(&root, &record, &entry, nullptr)));
    // Read by another program while the host still has the book open.
    const Result list = Q({"list", "--format", "csv"});
    self.Report("list " + std::to_string(list.status) + ": " + list.all());
    return 0;
  });
  std::string lines;
  ASSERT_EQ(host.Finish(&lines), 0) << lines;
  EXPECT_NE(lines.find("create " + std::to_string(PB_ERROR)), std::string::npos) << lines;
  EXPECT_NE(lines.find("other program 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("record " + std::to_string(PB_OK)), std::string::npos) << lines;
  EXPECT_NE(lines.find("list 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Other"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Kept"), std::string::npos) << "the host's acknowledged record:\n" << lines;
}

}  // namespace
}  // namespace qarnbook_test
