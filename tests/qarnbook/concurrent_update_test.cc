// Several programs changing one record at once: qarnbook processes, each updating or tagging
// it in a loop, and another host writing a field of its own through the driver. No
// acknowledged change of one field may be undone by a change of another field, and of two
// changes of one field the later acknowledged one stays.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qarnbook/foreign_host.h"
#include "tests/qarnbook/harness.h"
#include "tools/qarnbook/codec/contact.h"

namespace qarnbook_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace codec = qarnbook::codec;

int Rounds() {
  if (const char* s = std::getenv("QARN_RMW_ROUNDS")) return std::max(1, std::atoi(s));
  return kSanitized ? 20 : 50;
}

_PB_ENTRY_ID ParseId(const std::string& hex) {
  _PB_ENTRY_ID id{};
  for (size_t i = 0; i + 1 < hex.size() && id.cb < sizeof id.ab; i += 2) {
    id.ab[id.cb++] = static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return id;
}

// What `show --format json` prints for `key`, for a message; "(absent)" when it is not there.
std::string ShownValue(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "(absent)";
  const size_t from = at + key.size() + 4;
  return json.substr(from, std::min(json.find_first_of(",}", from + 1), from + 80) - from);
}

struct Ack {
  std::string shown;  // the value as show prints it once this command is done
  Clock::time_point start, end;
};

// A writer: a loop of qarnbook commands on one field of the record.
struct Writer {
  const char* name;
  std::string key;  // as show --format json prints it
  bool shared;      // another writer changes the same field
  std::function<std::vector<std::string>(int round)> args;
  std::function<std::string(int round)> shown;
  std::vector<Ack> acks = {};
  std::vector<std::string> problems = {};
};

std::string LongNotes(int round) {
  return "notes of round " + std::to_string(round) + "\n" + std::string(1500, 'n');
}

// update wrote back every field it had read, so another program's change made between its
// read and its write was undone; the same for another host's field.
TEST_F(Qarnbook, ConcurrentUpdatesOfOtherFieldsUndidAcknowledgedChanges) {
  const Result added = Q({"add", "NAME=S"});
  ASSERT_EQ(added.status, 0) << added.all();
  const std::string id = added.out.substr(0, added.out.find('\n'));
  const int rounds = Rounds();

  // The other host writes MOBIL(O) alone, as a host with a mapping of just that field does,
  // and before each write checks that its last one is still there.
  ForeignHost foreign(registry_, book_, [&](ForeignHost& self, CBasePbFile* driver) {
    _MAPTABLE* map = nullptr;
    if (driver->GetMapping(&map, 0) != PB_OK || map == nullptr) return 6;
    const LONG row = map->aMap[codec::kMobilO];
    for (LONG& entry : map->aMap) entry = -1;
    map->aMap[codec::kMobilO] = row;
    driver->OnMapTableChanged();
    for (int i = 0; !self.stop(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      _PB_ENTRY_ID root{};
      _PB_ENTRY_ID entry = ParseId(id);
      tagRecordDataFile record{};
      const std::string before = "m" + std::to_string(i - 1);
      if (i > 0) {
        if (driver->ReadRecord(&root, &entry, 0, &record, nullptr, nullptr, nullptr) != PB_OK) {
          self.Report("round " + std::to_string(i) + ": ReadRecord failed");
        } else if (GetRecordFieldOffset(&record, codec::kMobilO) != before) {
          self.Report("round " + std::to_string(i) + ": MOBIL(O) is '" +
                      GetRecordFieldOffset(&record, codec::kMobilO) + "', not " + before);
        }
      }
      record = {};
      std::strcpy(GetRecordFieldOffset(&record, codec::kMobilO), ("m" + std::to_string(i)).c_str());
      entry = ParseId(id);
      if (driver->UpdateRecord(&root, &entry, &record, nullptr) != PB_OK) {
        self.Report("round " + std::to_string(i) + ": UpdateRecord failed");
      } else {
        self.Report("ack " + std::to_string(i));
      }
    }
    return 0;
  });

  auto quoted = [](const std::string& text) { return Json(text); };
  std::vector<Writer> writers = {
      {"company", "COMPANY", false,
       [&](int i) { return std::vector<std::string>{"update", id, "COMPANY=a" + std::to_string(i)}; },
       [&](int i) { return quoted("a" + std::to_string(i)); }},
      {"given name", "SURNAME", false,
       [&](int i) { return std::vector<std::string>{"update", id, "SURNAME=b" + std::to_string(i)}; },
       [&](int i) { return quoted("b" + std::to_string(i)); }},
      {"long notes", "NOTES", false,
       [&](int i) { return std::vector<std::string>{"update", id, "NOTES=" + LongNotes(i)}; },
       [&](int i) { return quoted(LongNotes(i)); }},
      {"tag", "tagged", false,
       [&](int i) {
         return i % 2 == 0 ? std::vector<std::string>{"tag", id, "--off"}
                           : std::vector<std::string>{"tag", id};
       },
       [](int i) { return std::string(i % 2 == 0 ? "false" : "true"); }},
      {"phone 1", "PHONE(STD)", true,
       [&](int i) { return std::vector<std::string>{"update", id, "PHONE(STD)=p1." + std::to_string(i)}; },
       [&](int i) { return quoted("p1." + std::to_string(i)); }},
      {"phone 2", "PHONE(STD)", true,
       [&](int i) { return std::vector<std::string>{"update", id, "PHONE(STD)=p2." + std::to_string(i)}; },
       [&](int i) { return quoted("p2." + std::to_string(i)); }},
  };
  std::vector<std::thread> threads;
  for (Writer& w : writers) {
    threads.emplace_back([&, &w = w] {
      for (int i = 0; i < rounds; ++i) {
        if (!w.shared && i > 0) {
          const Result s = Q({"show", id, "--format", "json"});
          if (s.status != 0) {
            w.problems.push_back("show failed: " + s.all());
          } else if (s.out.find("\"" + w.key + "\": " + w.shown(i - 1)) == std::string::npos) {
            w.problems.push_back("before round " + std::to_string(i) + " " + w.key + " is " +
                                 ShownValue(s.out, w.key) + ", not " + w.shown(i - 1).substr(0, 40));
          }
        }
        const Clock::time_point start = Clock::now();
        const Result r = Q(w.args(i));
        const Clock::time_point end = Clock::now();
        if (r.status != 0) {
          w.problems.push_back("round " + std::to_string(i) + " failed: " + r.all());
        } else {
          w.acks.push_back({w.shown(i), start, end});
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string foreign_lines;
  EXPECT_EQ(foreign.Finish(&foreign_lines), 0);

  size_t acknowledged = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    acknowledged += w.acks.size();
    EXPECT_TRUE(w.problems.empty()) << w.problems.size() << " problem(s), the first: " << w.problems[0];
  }
  size_t foreign_acks = 0;
  for (size_t at = foreign_lines.find("ack "); at != std::string::npos;
       at = foreign_lines.find("ack ", at + 1)) {
    ++foreign_acks;
  }
  EXPECT_GT(foreign_acks, 0u) << foreign_lines;
  EXPECT_EQ(foreign_lines.find("round"), std::string::npos) << foreign_lines;

  // Each field holds its writer's last acknowledged value; of the two writers of one field,
  // the one whose command ended last, unless the other's last command overlapped it.
  const Result last = Q({"show", id, "--format", "json"});
  ASSERT_EQ(last.status, 0) << last.all();
  for (const Writer& w : writers) {
    if (w.shared || w.acks.empty()) continue;
    EXPECT_NE(last.out.find("\"" + w.key + "\": " + w.acks.back().shown), std::string::npos)
        << w.name << ": " << w.key << " is " << ShownValue(last.out, w.key);
  }
  EXPECT_NE(last.out.find("\"MOBIL(O)\": " + Json("m" + std::to_string(foreign_acks - 1))),
            std::string::npos)
      << ShownValue(last.out, "MOBIL(O)");
  const Ack* winner = nullptr;
  for (const Writer& w : writers) {
    for (const Ack& a : w.acks) {
      if (w.shared && last.out.find("\"PHONE(STD)\": " + a.shown) != std::string::npos) winner = &a;
    }
  }
  ASSERT_NE(winner, nullptr) << "PHONE(STD) is " << ShownValue(last.out, "PHONE(STD)");
  for (const Writer& w : writers) {
    for (const Ack& a : w.acks) {
      EXPECT_FALSE(w.shared && a.start > winner->end)
          << "PHONE(STD) is " << winner->shown << ", though " << a.shown << " was written after it";
    }
  }
  std::printf("%zu acknowledged qarnbook changes and %zu of the other host, %d rounds\n",
              acknowledged, foreign_acks, rounds);
}

// update writes the fields it is given and nothing else, whatever they are: text, dates set
// and emptied, the category and ringtones (which have no mapping row), long notes.
TEST_F(Qarnbook, UpdateChangesTheNamedFieldsAndLeavesEveryOther) {
  std::map<std::string, std::string> stored = {
      {"NAME", "Roux"},          {"SURNAME", "Anne"},         {"COMPANY", "Acme"},
      {"ANNIV1", "19800321"},    {"ANNIV2", "20010615"},      {"CATEGORY", "Amis"},
      {"RINGTONES", "bell.wav"}, {"NOTES", LongNotes(1)},     {"E-MAIL(O)", "anne@example.org"},
  };
  std::vector<std::string> add{"add"};
  for (const auto& [key, value] : stored) add.push_back(key + "=" + value);
  const Result added = Q(add);
  ASSERT_EQ(added.status, 0) << added.all();
  const std::string id = added.out.substr(0, added.out.find('\n'));
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;  // "" empties the field
  };
  const std::vector<Case> cases = {
      {"a text field", {{"COMPANY", "Globex"}}},
      {"a field emptied", {{"SURNAME", ""}}},
      {"a date", {{"ANNIV1", "20020202"}}},
      {"a date emptied", {{"ANNIV2", ""}}},
      {"the category alone", {{"CATEGORY", "Travail"}}},
      {"the ringtones alone", {{"RINGTONES", "ring.wav"}}},
      {"long notes", {{"NOTES", LongNotes(2)}}},
      {"two fields", {{"COMPANY", "Initech"}, {"PHONE(STD)", "123"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> update{"update", id};
    for (const auto& [key, value] : c.change) {
      update.push_back(key + "=" + value);
      stored[key] = value;
    }
    const Result r = Q(update);
    ASSERT_EQ(r.status, 0) << r.all();
    const Result shown = Q({"show", id, "--format", "json"});
    ASSERT_EQ(shown.status, 0) << shown.all();
    for (const auto& [key, value] : stored) {
      if (value.empty()) {
        EXPECT_EQ(shown.out.find(Json(key) + ": "), std::string::npos) << key << "\n" << shown.out;
      } else {
        EXPECT_NE(shown.out.find(Json(key) + ": " + Json(value)), std::string::npos)
            << key << " is " << ShownValue(shown.out, key) << ", not " << value.substr(0, 40);
      }
    }
  }
}

}  // namespace
}  // namespace qarnbook_test
