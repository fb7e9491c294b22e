#pragma once
// Private to qarnbook: the contacts a folder holds already, as compact keys, so that an import
// run again after an interruption stores only what is not there yet.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qarnbook/book.h"

namespace qarnbook {

// A contact by its stored values: 128 bits of a hash, keyed afresh for each run, of every
// value the book keeps (the whole notes included) as the book gives it back, the last change
// time left out. Equal keys: equal contacts, but for a chance of about n^2 / 2^128.
struct ContactKey {
  uint64_t a = 0, b = 0;
};

class StoredContacts {
 public:
  // Walks `folder` and keeps the key of each of its contacts, 16 bytes a contact; an entry
  // that cannot be read is passed to `on_skipped`; the walk stops early once `go_on` answers
  // false. Failure when the folder cannot be read.
  StoredContacts(Book& book, const FolderInfo& folder,
                 const std::function<void(const SkippedEntry&)>& on_skipped,
                 const std::function<bool()>& go_on);

  // The key a contact gets once CreateRecord has written `record` with `notes` (nullptr for
  // none): the values as the driver writes them under the mapping in effect and reads them
  // back (fields mapped onto one property, the name taken from the display name).
  ContactKey KeyOfNew(const tagRecordDataFile& record, const std::string* notes) const;

  // True when a stored contact has `key` and was not taken yet; it is then taken, and its
  // identifier goes to *id when given. So a file that holds a contact twice finds it there
  // twice only if the folder holds it twice.
  bool Take(const ContactKey& key, _PB_ENTRY_ID* id = nullptr);

  // True when a stored contact not taken by Take has the name of `record` and one of its
  // e-mail addresses or phone numbers (letter case, blanks and punctuation aside; a phone by
  // its last nine digits): a likely duplicate. A record without a name matches none.
  bool LikelyDuplicate(const tagRecordDataFile& record) const;

  // True when the folder held the record `id` (but for a chance of about n / 2^64).
  bool Holds(const _PB_ENTRY_ID& id) const;

  // The identifier of an entry of the folder (size 0 when it held none), for RecordIdOfUid.
  const _PB_ENTRY_ID& sample() const { return sample_; }

  size_t skipped() const { return skipped_; }

 private:
  ContactKey KeyOf(const tagRecordDataFile& record, const std::string& notes) const;
  // One key per e-mail address and phone number of `record`, each with its name.
  std::vector<uint64_t> IdentityKeys(const tagRecordDataFile& record) const;

  uint64_t seed_a_, seed_b_;
  std::vector<ULONG> tags_;   // per engine field, the property it is written to (0: none)
  std::vector<bool> dates_;   // per engine field, a date
  bool oe5_ = false;
  std::vector<ContactKey> keys_;  // sorted by a, then b; the lowest bit of b marks one taken
  // Identity keys with the contact's key, sorted by identity key.
  std::vector<std::pair<uint64_t, ContactKey>> identities_;
  _PB_ENTRY_ID sample_{};
  std::vector<uint64_t> ids_;  // a hash of each record's identifier, sorted
  std::vector<std::string> key_ids_;  // the identifier's bytes of each key, in the same order
  size_t skipped_ = 0;
};

}  // namespace qarnbook
