// The driver beside the desktop's contact store (EBookSqlite, used directly, without its
// service), the same work in the same run:
//   adds: one contact at a time, each its own commit on both sides (the driver's
//     CreateRecord into the root, e_book_sqlite_add_contact);
//   gets: 1,000 contacts at random, the driver's ReadRecord by identifier, the peer's
//     e_book_sqlite_get_contact and 73 fields read from the contact;
//   a full enumeration: the driver's EnumRecords of the root (the callback copies the record),
//     the peer's search of every contact, each vCard parsed and the same 73 fields read.
// Both sides store the same 50 values per contact: the 48 text fields and two dates of the
// benchmarks' contact (bench_support.h). Reported in bench_support.h's lines, the peer in the
// place of the limit: median and spread over the runs (three rounds of adds, each the median
// of its adds, the mean beside it since a commit's flush has a long tail; five runs of 1,000
// gets at contacts drawn anew for each; five enumerations), ratio = driver / peer.
//
//   peer_bench [--quick]    --quick: 200 and 1,000 contacts; QARN_BENCH_LARGE=1 adds 100,000
#include <libebook-contacts/libebook-contacts.h>
#include <libedata-book/libedata-book.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/engine/host.h"
#include "src/host/engine.h"
#include "tests/support/host/test_host.h"

namespace {


using qarn::bench::Die;
using qarn::bench::Seconds;

// Commits have a long tail (a flush now and then waits for the shared disk): the mean as well.
double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

using qarn::bench::FieldValue;
using qarn::bench::FillRecord;
using qarn::bench::kTextCount;
using qarn::bench::kTextFields;

// Where the peer keeps the same 48 text values: the first of its string fields that keep a
// value set on them while the others are set too (some are computed from others, such as the
// name shown, or are the store's own, such as the identifier).
std::vector<EContactField> PeerTextFields() {
  std::vector<EContactField> chosen;
  EContact* probe = e_contact_new();
  for (int f = E_CONTACT_FIELD_FIRST; f < E_CONTACT_FIELD_LAST && chosen.size() < kTextCount;
       ++f) {
    const auto field = static_cast<EContactField>(f);
    if (field == E_CONTACT_UID || field == E_CONTACT_REV ||
        e_contact_field_type(field) != G_TYPE_STRING) {
      continue;
    }
    const std::string probe_text = "probe " + std::to_string(f);
    e_contact_set(probe, field, probe_text.c_str());
    bool kept = true;
    chosen.push_back(field);
    for (EContactField c : chosen) {
      const char* value = static_cast<const char*>(e_contact_get_const(probe, c));
      kept = kept && value != nullptr &&
             probe_text.substr(0, 6) == std::string(value).substr(0, 6) &&
             (c != field || probe_text == value);
    }
    if (!kept) {
      chosen.pop_back();
      e_contact_set(probe, field, nullptr);
    }
  }
  g_object_unref(probe);
  if (chosen.size() != static_cast<size_t>(kTextCount)) Die("the peer lacks text fields");
  return chosen;
}

EContactDate* PeerDate(int yyyymmdd) {
  EContactDate* date = e_contact_date_new();
  date->year = static_cast<unsigned>(yyyymmdd / 10000);
  date->month = static_cast<unsigned>(yyyymmdd / 100 % 100);
  date->day = static_cast<unsigned>(yyyymmdd % 100);
  return date;
}

EContact* PeerContact(const std::vector<EContactField>& text_fields, int record) {
  EContact* contact = e_contact_new();
  const std::string uid = "contact-" + std::to_string(record);
  e_contact_set(contact, E_CONTACT_UID, uid.c_str());
  for (int i = 0; i < kTextCount; ++i) {
    const std::string text = FieldValue(record, kTextFields[i]);
    e_contact_set(contact, text_fields[i], text.c_str());
  }
  for (auto [field, date] : {std::pair{E_CONTACT_BIRTH_DATE, qarn::bench::BirthdayOf(record)},
                             std::pair{E_CONTACT_ANNIVERSARY, qarn::bench::AnniversaryOf(record)}}) {
    EContactDate* value = PeerDate(date);
    e_contact_set(contact, field, value);
    e_contact_date_free(value);
  }
  return contact;
}

// The 73 string fields a get reads (the first 73 string fields of the contact).
std::vector<EContactField> ReadFields() {
  std::vector<EContactField> fields;
  for (int f = E_CONTACT_FIELD_FIRST; f < E_CONTACT_FIELD_LAST && fields.size() < 73; ++f) {
    const auto field = static_cast<EContactField>(f);
    if (e_contact_field_type(field) == G_TYPE_STRING) fields.push_back(field);
  }
  return fields;
}

size_t ReadPeer(EContact* contact, const std::vector<EContactField>& fields) {
  size_t bytes = 0;
  for (EContactField f : fields) {
    const char* value = static_cast<const char*>(e_contact_get_const(contact, f));
    if (value != nullptr) bytes += std::strlen(value);
  }
  return bytes;
}

// ---- The stores ----

using qarn::bench::DriverBook;

class PeerBook {
 public:
  explicit PeerBook(const std::string& path) {
    GError* error = nullptr;
    book_ = e_book_sqlite_new(path.c_str(), nullptr, nullptr, &error);
    if (book_ == nullptr) Die("e_book_sqlite_new: " + Message(error));
    // The store makes its own VFS SQLite's default, and that VFS defers each commit's flush
    // to a background thread. The driver's library shares this process's SQLite: put the
    // plain VFS back, so that books opened later still flush every commit. The store's own
    // connection keeps its VFS.
    sqlite3_vfs* plain = sqlite3_vfs_find("unix");
    if (plain == nullptr || sqlite3_vfs_register(plain, 1) != SQLITE_OK) Die("no plain VFS");
  }
  ~PeerBook() { g_object_unref(book_); }
  EBookSqlite* get() { return book_; }
  static std::string Message(GError* error) {
    std::string text = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    return text;
  }

 private:
  EBookSqlite* book_ = nullptr;
};

void Compare(qarn::test::TestHost& host, int n, std::mt19937& rng) {
  const std::string tag = std::to_string(n);
  DriverBook book(host, "driver" + tag + ".wab");
  PeerBook peer(host.dir().File("peer" + tag + ".db"));
  const std::vector<EContactField> fields = ReadFields();
  const std::vector<EContactField> text_fields = PeerTextFields();
  if (fields.size() != 73) Die("the peer has " + std::to_string(fields.size()) + " string fields");

  // Adds, one at a time, each timed on its own, in three rounds of a third of the book (the
  // side that goes first alternating); a round's figure is the median of its adds.
  _PB_ENTRY_ID root{};
  std::vector<_PB_ENTRY_ID> ids(static_cast<size_t>(n));
  std::vector<double> add_median[2], add_mean[2];
  tagRecordDataFile record;
  for (int round = 0; round < 3; ++round) {
    const int from = n * round / 3, to = n * (round + 1) / 3;
    std::vector<double> driver_add, peer_add;
    auto driver_adds = [&] {
      for (int i = from; i < to; ++i) {
        FillRecord(&record, i);
        driver_add.push_back(Seconds([&] {
          if (book->CreateRecord(&root, &record, &ids[static_cast<size_t>(i)], nullptr) != PB_OK) {
            Die("CreateRecord");
          }
        }));
      }
    };
    auto peer_adds = [&] {
      for (int i = from; i < to; ++i) {
        EContact* contact = PeerContact(text_fields, i);
        peer_add.push_back(Seconds([&] {
          GError* error = nullptr;
          if (!e_book_sqlite_add_contact(peer.get(), contact, nullptr, FALSE, nullptr, &error)) {
            Die("e_book_sqlite_add_contact: " + PeerBook::Message(error));
          }
        }));
        g_object_unref(contact);
      }
    };
    if (round % 2 == 0) {
      driver_adds();
      peer_adds();
    } else {
      peer_adds();
      driver_adds();
    }
    add_median[0].push_back(qarn::bench::SpreadOf(driver_add).median);
    add_median[1].push_back(qarn::bench::SpreadOf(peer_add).median);
    add_mean[0].push_back(Mean(driver_add));
    add_mean[1].push_back(Mean(peer_add));
  }
  qarn::bench::Report("peer: add (CreateRecord)", n, add_median[0], add_median[1]);
  qarn::bench::Report("peer: add (CreateRecord)/mean", n, add_mean[0], add_mean[1]);

  // Gets by identifier, 1,000 contacts a run drawn anew for every run, the same on both sides.
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<double> driver_get, peer_get;
  size_t bytes = 0;
  const int runs = n >= 100000 ? 3 : 5;
  for (int r = 0; r < runs; ++r) {
    std::vector<int> picks;
    for (int i = 0; i < 1000; ++i) picks.push_back(pick(rng));
    driver_get.push_back(Seconds([&] {
                           for (int i : picks) {
                             SELECTION selection;
                             if (book->ReadRecord(&root, &ids[static_cast<size_t>(i)], 0, &record,
                                                  &selection, nullptr, nullptr) != PB_OK) {
                               Die("ReadRecord");
                             }
                           }
                         }) / 1000);
    peer_get.push_back(Seconds([&] {
                         for (int i : picks) {
                           const std::string uid = "contact-" + std::to_string(i);
                           EContact* contact = nullptr;
                           GError* error = nullptr;
                           if (!e_book_sqlite_get_contact(peer.get(), uid.c_str(), FALSE, &contact,
                                                          &error)) {
                             Die("e_book_sqlite_get_contact: " + PeerBook::Message(error));
                           }
                           bytes += ReadPeer(contact, fields);
                           g_object_unref(contact);
                         }
                       }) / 1000);
  }
  if (bytes == 0) Die("the peer's contacts read empty");
  qarn::bench::Report("peer: get by identifier", n, driver_get, peer_get);

  // Full enumerations, per contact.
  std::vector<double> driver_enum, peer_enum;
  for (int r = 0; r < runs; ++r) {
    qarn::bench::CopiedRecords copy;
    driver_enum.push_back(Seconds([&] {
      if (book->EnumRecords(static_cast<ULONG>(n), &root, &qarn::bench::CopyRecord,
                            reinterpret_cast<LONG_PTR>(&copy)) != PB_OK) {
        Die("EnumRecords");
      }
    }));
    if (copy.count != n) Die("EnumRecords delivered " + std::to_string(copy.count));
    long seen = 0;
    peer_enum.push_back(Seconds([&] {
      GSList* found = nullptr;
      GError* error = nullptr;
      if (!e_book_sqlite_search(peer.get(), nullptr, FALSE, &found, nullptr, &error)) {
        Die("e_book_sqlite_search: " + PeerBook::Message(error));
      }
      for (GSList* l = found; l != nullptr; l = l->next) {
        auto* data = static_cast<EbSqlSearchData*>(l->data);
        EContact* contact = e_contact_new_from_vcard_with_uid(data->vcard, data->uid);
        bytes += ReadPeer(contact, fields);
        g_object_unref(contact);
        ++seen;
      }
      g_slist_free_full(found, reinterpret_cast<GDestroyNotify>(e_book_sqlite_search_data_free));
    }));
    if (seen != n) Die("the peer enumerated " + std::to_string(seen));
  }
  qarn::bench::Report("peer: enumeration, per contact", n, driver_enum, peer_enum, n);
}

}  // namespace

int main(int argc, char** argv) {
  const qarn::bench::Options options = qarn::bench::ParseOptions(argc, argv);
  const uint32_t seed = options.seed;
  std::mt19937 rng(seed);
  qarn::test::TestHost host;
  std::printf("# the driver beside the desktop's contact store (\"limit\" is the peer); seed %u "
              "(QARN_BENCH_SEED); load average %s\n",
              seed, qarn::bench::LoadAverage().c_str());
  std::vector<int> sizes =
      options.quick ? std::vector<int>{200, 1000} : std::vector<int>{1000, 10000};
  if (options.large) sizes.push_back(100000);
  for (int n : sizes) Compare(host, n, rng);
  return 0;
}
