#pragma once
// Private to the codecs: puts the values that a vCard property or a CSV column carries into
// the engine fields of one contact, by the one table of meanings both readers share.
//
// Phones, by their types (first free field wins; none free: skipped and reported):
//   fax + home -> FAX(H), FAX(O)          fax -> FAX(O), FAX(H)
//   cell + home -> MOBIL(H), MOBIL(O)     cell -> MOBIL(O), MOBIL(H)
//   pager -> PAGER    car -> TELCAR    textphone/tty -> BBS    modem -> MODEM
//   home -> PHONE(H), TELHOME2, OTHER     work -> PHONE(STD), TELOFF, TELOFF2, OTHER
//   other -> OTHER, PHONE(STD)            untyped -> PHONE(STD), OTHER, TELOFF, TELOFF2
// E-mail and web addresses: home -> (H), (O); otherwise -> (O), (H).
// Postal addresses: home -> the (H) fields, else (O); work and untyped -> (O), else (H).
// Only fields the book keeps are taken. A phone number (but a fax number) with none of its
// type's fields free goes on to the first free voice field (PHONE(STD), PHONE(H), TELOFF,
// TELOFF2, TELHOME2, OTHER); a value that lands in a field of another type than its own, its
// own being one the book does not keep, is reported in `placed`. A value for a field the
// book does not keep goes to a free one of its kind the same way, else it is reported.
// The street field gets street, extended address and post office box, one per line.
// Dates become YYYYMMDD (ParseDate); a date without a year is skipped and reported.
// Zero bytes are dropped from every value.

#include <string>
#include <string_view>
#include <vector>

#include "contact.h"

namespace qarnbook::codec::internal {

// Lowercase type tokens of a property ("work", "cell", "fax", ...).
using Types = std::vector<std::string>;
bool HasType(const Types& types, std::string_view type);
std::string Lowercase(std::string_view s);
std::string_view TrimBlanks(std::string_view s);
// Adds the types that a free-text label implies ("Home Fax", "_$!<Mobile>!$_", "Work").
void AddLabelTypes(std::string_view label, Types* types);

class ContactBuilder {
 public:
  // Values go only to the fields of `kept`.
  ContactBuilder(int line, ImportReport* report, const FieldSet& kept = AllFields())
      : report_(report), kept_(kept) {
    contact_.line = line;
  }

  // Sets `field` unless it already holds a value; a different value is then skipped and
  // reported. Surrounding blanks are removed; an empty value sets nothing.
  void Set(int field, std::string_view value, int line, std::string_view subject);
  // Adds `value` behind the field's text, separated by `separator` (notes, categories).
  void Append(int field, std::string_view value, std::string_view separator);

  // Adds one category, or several when `item` holds commas; blanks around each trimmed,
  // empty ones dropped. CATEGORY keeps them comma-separated.
  void Category(std::string_view item);

  // `forced` >= 0 names the field directly (an X-QARN-FIELD parameter of our own export).
  void Phone(const Types& types, std::string_view value, int line, std::string_view subject,
             int forced = -1);
  void Email(const Types& types, std::string_view value, int line, std::string_view subject,
             int forced = -1);
  void Url(const Types& types, std::string_view value, int line, std::string_view subject,
           int forced = -1);
  // Components of an address: post office box, extended, street, city, region, postal code,
  // country (missing ones empty).
  void Address(const Types& types, const std::vector<std::string>& parts, int line,
               std::string_view subject);
  void Date(int field, std::string_view text, int line, std::string_view subject);

  // The display name, used for NAME only when the contact has no name parts and the text is
  // not already in another field (a company or an address standing in for a name).
  void DisplayName(std::string_view text);

  bool Has(int field) const { return !contact_[field].empty(); }
  Contact Finish();

 private:
  // The first free kept field of `fields`, else of `same_kind`; none: skipped and reported.
  void Slot(std::initializer_list<int> fields, std::string_view value, int line,
            std::string_view subject, std::string_view what,
            std::initializer_list<int> same_kind = {});
  void Skip(int line, std::string_view subject, std::string reason);

  Contact contact_;
  ImportReport* report_;
  FieldSet kept_;
  std::string display_name_;
};

}  // namespace qarnbook::codec::internal
