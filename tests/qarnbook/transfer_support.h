#pragma once
// What the import, export and damaged-book tests share: contact files made up for a test, and
// what a book holds, read the way a user reads it (count, list --format json).

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"
#include "tools/qarnbook/codec/contact.h"

namespace qarnbook_test {

// `count` cards "Given<i> Family<i>" with an e-mail and notes; cards `twice` and `twice` + 1
// are the same contact, so that the file really holds one contact twice.
inline std::string NumberedCards(int count, int twice = -1) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const int n = i == twice + 1 && twice >= 0 ? twice : i;
    const std::string id = std::to_string(n);
    out += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family" + id + ";Given" + id +
           ";;;\r\nEMAIL:c" + id + "@example.org\r\nNOTE:notes of " + id + "\r\nEND:VCARD\r\n";
  }
  return out;
}

// The number `count --format json` gives, or -1.
inline long CountOf(const Result& r) {
  std::smatch m;
  return std::regex_search(r.out, m, std::regex("\"count\": ([0-9]+)")) ? std::stol(m[1]) : -1;
}

// Every record of a `list --format json` as "SURNAME NAME E-MAIL(O)", sorted.
inline std::vector<std::string> Contacts(const Result& list) {
  std::vector<std::string> contacts;
  const std::regex record("\\{[^\\n]*\\}");
  const std::regex field("\"(SURNAME|NAME|E-MAIL\\(O\\))\": \"([^\"]*)\"");
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), record);
       it != std::sregex_iterator(); ++it) {
    const std::string text = it->str();
    std::string given, family, email;
    for (auto f = std::sregex_iterator(text.begin(), text.end(), field);
         f != std::sregex_iterator(); ++f) {
      const std::string name = (*f)[1];
      (name == "SURNAME" ? given : name == "NAME" ? family : email) = (*f)[2];
    }
    contacts.push_back(given + " " + family + " " + email);
  }
  std::sort(contacts.begin(), contacts.end());
  return contacts;
}

// What NumberedCards(count, twice) holds, as Contacts lists it.
inline std::vector<std::string> NumberedContacts(int count, int twice = -1) {
  std::vector<std::string> contacts;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i == twice + 1 && twice >= 0 ? twice : i);
    contacts.push_back("Given" + id + " Family" + id + " c" + id + "@example.org");
  }
  std::sort(contacts.begin(), contacts.end());
  return contacts;
}

// The shared contact files (.vcf and .csv) in name order; none when their folder is missing.
inline std::vector<std::filesystem::path> SharedContactFiles() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  const fs::path dir = QARNBOOK_SHARED_CONTACTS;
  if (!fs::is_directory(dir)) return files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".vcf" || e.path().extension() == ".csv") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A value as the book keeps it: dates as their eight digits.
inline std::string AsKept(const std::string& value) {
  std::string digits, why;
  return qarnbook::codec::ParseDate(value, &digits, &why) ? digits : value;
}

}  // namespace qarnbook_test
