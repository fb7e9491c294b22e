// The folder and record commands: each opens the book, calls the driver's operations and
// prints what happened.
#include <cstdio>
#include <cstring>

#include "tools/qarnbook/book.h"
#include "tools/qarnbook/book_text.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/confirm.h"
#include "tools/qarnbook/listing.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/record_fields.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {

namespace {

// Empty text prints nothing, so callers can pass on each result of SetField without testing it.
// Warnings go to stderr and leave stdout to the results.
void Warn(const std::string& text) {
  if (!text.empty()) std::fprintf(stderr, "qarnbook: warning: %s\n", Printable(text).c_str());
}

// The name is worked out from the record at the time of the call. In CmdUpdate the text therefore
// shows the old name before SetField has run and the new one after it.
std::string Describe(const RecordInfo& info) {
  const std::string name = DisplayName(info.record);
  return (name.empty() ? std::string("the record") : "'" + Printable(name) + "'") + " (" +
         HexId(info.id) + ")";
}

// The folder name a new or renamed folder gets, as the book holds it.
std::string NewFolderName(Book& book, const FolderInfo& parent, const std::string& utf8,
                          const FolderInfo* self) {
  if (utf8.empty()) throw UsageError("a folder needs a name: give one that is not empty");
  const std::string typed = FromTerminal(utf8, "the folder name");
  std::string name = ToBook(typed, "the folder name '" + utf8 + "'");
  CheckBookHolds(book, "the folder name '" + utf8 + "'", typed);
  // The length is that of the converted name, not of the UTF-8 text typed, because the converted
  // form is what the book stores.
  if (name.size() > 255) {
    throw UsageError("the folder name is " + std::to_string(name.size()) +
                     " characters long; the book takes at most 255: choose a shorter one");
  }
  // The clash test compares whole component lists, so the same name under another parent is
  // allowed. Both sides are in the book's own text, which is why the converted name is added and
  // not the typed one.
  std::vector<std::string> wanted = parent.components;
  wanted.push_back(name);
  for (const FolderInfo& f : book.Folders()) {
    // The root is passed over by its level. self is the folder being renamed: without that test,
    // giving a folder the name it already has would fail as a clash with itself.
    if (f.level > 0 && f.components == wanted && (self == nullptr || !SameId(f.id, self->id))) {
      throw Failure("a folder '" + f.path + "' exists already: choose another name");
    }
  }
  return name;
}

FolderInfo ParentOf(Book& book, const FolderInfo& folder) {
  std::vector<std::string> names;
  // Taking all components but the last gives the parent's path. Writing i + 1 < size instead of i
  // < size - 1 keeps an empty list from wrapping around to a huge count.
  for (size_t i = 0; i + 1 < folder.components.size(); ++i) {
    names.push_back(FromBook(folder.components[i]));
  }
  return book.Folder(JoinFolderPath(names));
}

// A UsageError unless the book keeps one of `fields`: otherwise nothing would be written.
void RequireAKeptField(Book& book, const std::vector<std::pair<int, std::string>>& fields) {
  // One kept field is enough; unmapped ones beside it don't stop the command.
  for (const auto& entry : fields) {
    if (IsKept(book, entry.first)) return;
  }
  throw UsageError("none of the fields given is kept by the book (they are not mapped): "
                   "'qarnbook mapping' shows which fields are");
}

// What to say when taking a record out of `folder` failed for no cause found on the machine:
// an identifier names a record wherever it is, maybe outside that folder.
std::string NotInFolder(const FolderInfo& folder) {
  // The root holds every record, so being in the wrong folder can't be the cause there and no hint
  // is given.
  if (folder.root()) return "";
  return "the address book refused it; is the record in the folder " + folder.path +
         "? 'qarnbook list " + folder.path + "' shows what is";
}

}  // namespace

int CmdCreate(Context& ctx, const Args& args) {
  ctx.book = args.positional.at(0);
  // This must come before the Book is constructed with create set, because that is the step that
  // makes the new book. ctx.book is set first since the check and the constructor both work from
  // it.
  if (FileExists(ctx.book) && !args.Has("--replace")) {
    throw Failure(ctx.book + " exists already: give --replace to replace it with a new, empty "
                  "book (everything in it is lost), or choose another name");
  }
  Book book(ctx, /*create=*/true);
  std::printf("created the empty book %s\n", ctx.book.c_str());
  return kExitOk;
}

int CmdFolders(Context& ctx, const Args&) {
  Book book(ctx);
  PrintFolders(book, ctx.format, ctx.show_ids);
  return kExitOk;
}

// The arguments are checked before the book is opened, so a bad kind or an empty path fails
// without touching it. The name itself is checked later, since that needs the book and the parent
// folder.
int CmdMkdir(Context& ctx, const Args& args) {
  const std::string& path = args.positional.at(0);
  std::vector<std::string> names = SplitFolderPath(path);
  if (names.empty()) throw UsageError("the root exists already: name a new folder, e.g. Friends");
  long kind = FOLDER_GENERIC;
  if (args.Has("--kind")) {
    const std::string text = args.Get("--kind");
    char* end = nullptr;
    kind = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it can't use: "3x" leaves end at the x and is refused.
    // Empty text would leave end at the terminator and read as 0, hence its own test. A number too
    // large for long becomes LONG_MAX and fails the range test.
    if (text.empty() || *end != '\0' || kind < 0 || kind > 7) {
      throw UsageError("--kind takes a folder kind from 0 to 7 (1 is generic): e.g. --kind 3");
    }
  }
  // names still includes the new folder at this point, so a size of 1 means it would sit directly
  // under the root.
  if (kind == FOLDER_KIND2 && names.size() == 1) {
    throw UsageError("a folder of kind 2 is shown only inside another folder: give it a parent "
                     "(Parent/" + names.back() + ") or another kind");
  }
  // From here on names is the path of the parent: for "Work/Paris" leaf is "Paris" and names holds
  // "Work". For a top-level folder names becomes empty.
  const std::string leaf = names.back();
  names.pop_back();
  Book book(ctx);
  // The lock is taken before the parent is looked up and the name is tested, so that the check for
  // a clash and CreateFolder both happen under it.
  book.HoldChangeLock();
  FolderInfo parent = book.Folder(JoinFolderPath(names));
  std::string name = NewFolderName(book, parent, leaf, nullptr);
  _PB_ENTRY_ID parent_id = parent.id;
  _PB_ENTRY_ID created{};
  // The root is passed as a null parent and not by its identifier. The driver fills created, which
  // the message below prints.
  const LONG code = book.driver()->CreateFolder(parent.root() ? nullptr : &parent_id,
                                                static_cast<FOLDERTYPES>(kind), name.data(), &created);
  if (code != PB_OK) book.Fail("CreateFolder", code, "the folder " + path);
  // The leaf was taken off names above, so it is added back to a copy to show the full path.
  std::printf("created the folder %s (id %s)\n", JoinFolderPath([&] {
                auto all = names;
                all.push_back(leaf);
                return all;
              }()).c_str(),
              HexId(created).c_str());
  return kExitOk;
}

// The parent is needed only for the clash test: the driver renames by the folder's own identifier.
// The folder is passed as self so that it doesn't clash with itself.
int CmdRename(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(args.positional.at(0));
  if (folder.root()) throw UsageError("the root folder cannot be renamed: name a folder under it");
  FolderInfo parent = ParentOf(book, folder);
  std::string name = NewFolderName(book, parent, args.positional.at(1), &folder);
  // The driver gets the identifier and the name through writable pointers, so it is given a local
  // copy; folder stays as it was for the messages.
  _PB_ENTRY_ID id = folder.id;
  const LONG code = book.driver()->RenameFolder(&id, name.data());
  if (code != PB_OK) book.Fail("RenameFolder", code, "the folder " + folder.path);
  std::printf("renamed the folder %s to %s\n", Printable(folder.path).c_str(), args.positional[1].c_str());
  return kExitOk;
}

// Removing a folder takes the folders inside it along but leaves the records in the book. The
// counts for the question and the final message are taken before the driver call, while the folder
// still exists.
int CmdRmdir(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(args.positional.at(0));
  if (folder.root()) {
    throw UsageError("the root is the whole book and cannot be removed: 'qarnbook empty /' "
                     "deletes every record");
  }
  size_t nested = 0;
  for (const FolderInfo& f : book.Folders()) {
    // A folder is nested when its path is longer and starts with this one: for A/B, A/B/C and
    // A/B/C/D count, while A/B itself and A/BC do not. The size test comes first because
    // std::equal reads as many components as this folder has.
    if (f.components.size() > folder.components.size() &&
        std::equal(folder.components.begin(), folder.components.end(), f.components.begin())) {
      ++nested;
    }
  }
  // The question depends on the record count; nested folders only add to its wording.
  if (const ULONG held = book.Count(folder); held > 0) {
    Confirm(args, "remove the folder " + folder.path +
                      (nested ? " and the " + std::to_string(nested) + " folder(s) inside it" : "") +
                      "? its " + std::to_string(held) + " record(s) stay in the book, outside it");
  }
  // DeleteFolder wants the parent's identifier as well, which is found again by path.
  FolderInfo parent = ParentOf(book, folder);
  _PB_ENTRY_ID parent_id = parent.id;
  _PB_ENTRY_ID id = folder.id;
  const LONG code = book.driver()->DeleteFolder(&parent_id, &id);
  if (code != PB_OK) book.Fail("DeleteFolder", code, "the folder " + folder.path);
  std::printf("removed the folder %s", Printable(folder.path).c_str());
  if (nested) std::printf(" and the %zu folder(s) inside it", nested);
  std::printf("; its records stay in the book\n");
  return kExitOk;
}

// The same driver call has two meanings: on the root it deletes the records themselves, on another
// folder it only takes them out of it. The question and the closing message have to keep these
// apart.
int CmdEmpty(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(args.positional.at(0));
  // The count is taken before emptying, since both the question and the report need it. With 0
  // there is no question, but EmptyFolder is still called.
  const ULONG before = book.Count(folder);
  if (before > 0) {
    Confirm(args, folder.root() ? "delete all " + std::to_string(before) + " record(s) from the book?"
                                : "take all " + std::to_string(before) + " record(s) out of the folder " +
                                      folder.path + "? they stay in the book");
  }
  _PB_ENTRY_ID id = folder.id;
  const LONG code = book.driver()->EmptyFolder(&id);
  if (code != PB_OK) book.Fail("EmptyFolder", code, "the folder " + folder.path);
  if (folder.root()) {
    std::printf("deleted all %u record(s) from the book\n", before);
  } else {
    std::printf("removed %u record(s) from the folder %s; they stay in the book\n", before,
                Printable(folder.path).c_str());
  }
  return kExitOk;
}

int CmdCount(Context& ctx, const Args& args) {
  Book book(ctx);
  // A folder given as an argument wins over --in. Nothing is changed here, so no change lock is
  // taken.
  FolderInfo folder = book.Folder(args.positional.empty() ? args.Get("--in") : args.positional[0]);
  const ULONG count = book.Count(folder);
  switch (ctx.format) {
    case Format::kJson:
      // The single result is still wrapped in an array, so the JSON has the shape of a list of
      // rows like the other two formats.
      std::printf("[\n  {\"path\": %s, \"count\": %u}\n]\n", JsonString(folder.path).c_str(), count);
      break;
    case Format::kCsv:
      PrintCsv({{"path", "count"}, {folder.path, std::to_string(count)}});
      break;
    case Format::kTable:
      PrintTable({{"FOLDER", "RECORDS"}, {folder.path, std::to_string(count)}});
      break;
  }
  return kExitOk;
}

int CmdList(Context& ctx, const Args& args) {
  // The sort order is read before the book is opened, so a wrong one is reported first.
  const SortOrder order = ParseSortOrder(args);
  Book book(ctx);
  FolderInfo folder = book.Folder(args.positional.empty() ? args.Get("--in") : args.positional[0]);
  // Unsorted, each record is printed as it comes, so that a folder of any size takes the
  // memory of one.
  RecordListing listing(ctx.format, order, ctx.show_ids);
  // The listing says which fields it needs, and FromRecord is asked for just those. A new column
  // or sort key must therefore show up in FieldsRead, or it would have no value to work with.
  const codec::FieldSet read = listing.FieldsRead();
  // Records hands each record to the first callback and each entry it can't give to the second,
  // which reports it at once. The number passed over then decides the exit status, so a listing
  // with gaps can be told from a full one.
  const size_t passed_over = book.Records(folder, listing.WholeNotes(), [&](const RecordInfo& r) {
    listing.Add(r, codec::FromRecord(r.record, r.notes.empty() ? nullptr : r.notes.c_str(),
                                     ActiveBookText(), read));
    return true;
  }, [&](const SkippedEntry& e) { ReportSkipped(folder, e); });
  listing.Finish("(no records in " + folder.path + ")");
  return SkippedStatus(folder, passed_over);
}

int CmdShow(Context& ctx, const Args& args) {
  Book book(ctx);
  FolderInfo folder = book.Folder(args.Get("--in"));
  // The reference is resolved within the folder from --in.
  RecordInfo info = book.Record(folder, args.positional.at(0));
  PrintRecord(info, ctx.format);
  return kExitOk;
}

int CmdAdd(Context& ctx, const Args& args) {
  std::vector<std::string> assignments = args.positional;
  std::string path = args.Get("--in");
  // A first argument without "=" is the folder: in "add Friends NAME=Martin" the path becomes
  // Friends, in place of any --in. It is removed so that ParseAssignment sees only assignments.
  if (!assignments.empty() && assignments[0].find('=') == std::string::npos) {
    path = assignments[0];
    assignments.erase(assignments.begin());
  }
  if (assignments.empty()) {
    throw UsageError("add needs at least one FIELD=VALUE: e.g. qarnbook add SURNAME=Jean NAME=Martin");
  }
  std::vector<std::pair<int, std::string>> fields;
  fields.reserve(assignments.size());
  for (const std::string& a : assignments) fields.push_back(ParseAssignment(a));
  Book book(ctx);
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(path);
  tagRecordDataFile record{};
  std::string notes;
  bool has_notes = false;
  std::vector<std::string> warnings;
  std::vector<int> named;
  // Every value is checked in a pass of its own before the first one is set, so a bad value is
  // found before the record is filled in at all.
  for (const auto& [field, value] : fields) CheckValueText(book, "the new record", field, value);
  for (const auto& [field, value] : fields) {
    // The warnings are held back until the record exists; if creation fails, the user sees the
    // failure without remarks about a record that was not made.
    warnings.push_back(SetField(book, &record, field, value, &notes));
    // This tells notes that were not given from notes given as empty text: the driver gets null
    // for the first and "" for the second.
    has_notes |= field == codec::kNotes;
    named.push_back(field);
  }
  RequireAKeptField(book, fields);
  CheckValueLimits(record, has_notes ? &notes : nullptr, "the new record");
  _PB_ENTRY_ID folder_id = folder.id;
  _PB_ENTRY_ID created{};
  const LONG code =
      book.driver()->CreateRecord(&folder_id, &record, &created, has_notes ? notes.c_str() : nullptr);
  if (code != PB_OK) {
    // An identifier filled in despite the error means that a record was made all the same. The
    // user is told before Fail ends the command, as its identifier would otherwise be lost.
    if (created.cb != 0) Warn(MadeOutsideFolder(folder, created));
    book.Fail("CreateRecord", code, "the new record in " + folder.path, WhyValuesRefused(record, &notes, &named));
  }
  for (const std::string& w : warnings) Warn(w);
  // stdout gets the bare identifier and nothing else, so that a script can take it as it is.
  std::printf("%s\n", HexId(created).c_str());
  return kExitOk;
}

int CmdUpdate(Context& ctx, const Args& args) {
  // The first argument is the record and the assignments start at the second, so two is the least
  // that does anything.
  if (args.positional.size() < 2) {
    throw UsageError("update needs a REF and at least one FIELD=VALUE: e.g. qarnbook update #1 "
                     "PHONE(STD)=0123");
  }
  std::vector<std::pair<int, std::string>> fields;
  for (size_t i = 1; i < args.positional.size(); ++i) fields.push_back(ParseAssignment(args.positional[i]));
  Book book(ctx);
  book.HoldChangeLock();
  FolderInfo folder = book.Folder(args.Get("--in"));
  RecordInfo info = book.Record(folder, args.positional[0]);
  // The notes start from the stored text, so an update that leaves them out passes them on
  // unchanged. They are kept apart from info.record, whose NOTES field has a fixed size.
  std::string notes = info.notes;
  std::vector<std::string> warnings;
  std::vector<int> named;
  for (const auto& [field, value] : fields) CheckValueText(book, Describe(info), field, value);
  for (const auto& [field, value] : fields) {
    warnings.push_back(SetField(book, &info.record, field, value, &notes));
    named.push_back(field);
  }
  // SetField has already changed info.record here, but that is only the copy in memory. Nothing
  // reaches the book before UpdateFields, so this check and the next can still stop the command.
  RequireAKeptField(book, fields);
  CheckValueLimits(info.record, &notes, Describe(info));
  // named lists the fields the user gave, so that UpdateFields can tell them from those that were
  // merely read along with the record.
  const LONG code = book.UpdateFields(folder, info, named, notes);
  if (code != PB_OK) book.Fail("UpdateRecord", code, Describe(info), WhyValuesRefused(info.record, &notes, &named));
  for (const std::string& w : warnings) Warn(w);
  std::printf("updated %s\n", Describe(info).c_str());
  return kExitOk;
}

int CmdDelete(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  // --from wins, and --in stands in when it is missing.
  FolderInfo folder = book.Folder(args.Get("--from", args.Get("--in")));
  RecordInfo info = book.Record(folder, args.positional.at(0));
  // Only deletion from the root asks, because it destroys the record. Taking it out of another
  // folder leaves it in the book, where it can be put back.
  if (folder.root()) Confirm(args, "delete " + Describe(info) + " from the book?");
  _PB_ENTRY_ID folder_id = folder.id;
  _PB_ENTRY_ID id = info.id;
  const LONG code = book.driver()->DeleteRecord(&folder_id, &id);
  // The reference may be an identifier of a record outside the folder, so a refusal comes with a
  // hint to check that.
  if (code != PB_OK) book.Fail("DeleteRecord", code, Describe(info), NotInFolder(folder));
  if (folder.root()) {
    std::printf("deleted %s from the book\n", Describe(info).c_str());
  } else {
    std::printf("removed %s from the folder %s; it stays in the book\n", Describe(info).c_str(),
                Printable(folder.path).c_str());
  }
  return kExitOk;
}

namespace {

// What a move or copy works on, looked up once and held by value. The record was looked up in
// source, which matters when the driver refuses it.
struct Transfer {
  FolderInfo source, target;
  RecordInfo record;
};

// This needs an open book whose change lock the caller already holds, since the folders and the
// record found here are used for the change right after. command is there for the error text.
Transfer PrepareTransfer(Book& book, const Args& args, const char* command) {
  if (!args.Has("--to")) {
    throw UsageError(std::string(command) + " needs --to PATH: e.g. qarnbook " + command +
                     " #1 --from / --to Friends");
  }
  Transfer t;
  t.source = book.Folder(args.Get("--from", args.Get("--in")));
  t.target = book.Folder(args.Get("--to"));
  t.record = book.Record(t.source, args.positional.at(0));
  return t;
}

}  // namespace

int CmdMove(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  Transfer t = PrepareTransfer(book, args, "move");
  // With the root on both sides there is nothing to take out and nothing to add, so the driver is
  // not called and the command succeeds.
  if (t.source.root() && t.target.root()) {
    std::printf("nothing to move: the root holds every record already\n");
    return kExitOk;
  }
  _PB_ENTRY_ID id = t.record.id, source = t.source.id, target = t.target.id;
  const LONG code = book.driver()->MoveRecord(&id, &source, &target);
  if (code != PB_OK) {
    book.Fail("MoveRecord", code, Describe(t.record) + " from " + t.source.path + " to " + t.target.path,
              NotInFolder(t.source));
  }
  // The root keeps every record, so a move has three outcomes: from the root the record gains a
  // folder, to the root it only leaves its source, and between two folders it does both.
  if (t.source.root()) {
    std::printf("%s is now in the folder %s (and, as every record, in the root)\n",
                Describe(t.record).c_str(), Printable(t.target.path).c_str());
  } else if (t.target.root()) {
    std::printf("removed %s from the folder %s; it stays in the root\n", Describe(t.record).c_str(),
                Printable(t.source.path).c_str());
  } else {
    std::printf("moved %s from %s to %s\n", Describe(t.record).c_str(), Printable(t.source.path).c_str(),
                Printable(t.target.path).c_str());
  }
  return kExitOk;
}

int CmdCopy(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  Transfer t = PrepareTransfer(book, args, "copy");
  _PB_ENTRY_ID id = t.record.id, source = t.source.id, target = t.target.id;
  // The + 1 is for the terminator. For a NOTES field of N bytes, notes of N - 1 bytes or more take
  // this path. Notes that just fill the field are included, since the field alone can't show
  // whether they were cut.
  if (t.target.root() && t.record.notes.size() + 1 >= sizeof t.record.record.NOTES) {
    // A copy through the host record alone would cut long notes to the field: pass them whole.
    _PB_ENTRY_ID created{};
    tagRecordDataFile record = t.record.record;
    // This makes a new record straight from the one read, with the full notes as a separate
    // argument. source plays no part here.
    const LONG code = book.driver()->CreateRecord(&target, &record, &created, t.record.notes.c_str());
    if (code != PB_OK) book.Fail("CreateRecord", code, "the copy of " + Describe(t.record));
    std::printf("copied %s into the root as a new record %s\n", Describe(t.record).c_str(),
                HexId(created).c_str());
    return kExitOk;
  }
  // The driver call gives back no identifier, so the message for a copy into the root can't name
  // the new record as the path above does.
  const LONG code = book.driver()->CopyRecord(&id, &source, &target);
  if (code != PB_OK) {
    book.Fail("CopyRecord", code, Describe(t.record) + " from " + t.source.path + " to " + t.target.path);
  }
  // Copying into the root makes a second, independent record; copying into another folder makes
  // the same record appear there too, so a later change to it shows in both places.
  if (t.target.root()) {
    std::printf("copied %s into the root as a new record\n", Describe(t.record).c_str());
  } else {
    std::printf("%s is now also in the folder %s\n", Describe(t.record).c_str(), Printable(t.target.path).c_str());
  }
  return kExitOk;
}

int CmdTag(Context& ctx, const Args& args) {
  Book book(ctx);
  book.HoldChangeLock();
  // Tags would not be kept with an older client version, so the command stops before it looks
  // anything up and names the setting to change.
  if (MailClientVersion() < 5) {
    throw Failure("tags are kept only with mail client version 5 or later: run 'qarnbook setup "
                  "--mail-client-version 6'");
  }
  FolderInfo folder = book.Folder(args.Get("--in"));
  RecordInfo info = book.Record(folder, args.positional.at(0));
  const bool off = args.Has("--off");
  _PB_ENTRY_ID folder_id = folder.id;
  _PB_ENTRY_ID id = info.id;
  // One call sets or clears the tag; --off chooses which.
  const LONG code = book.driver()->TagRecord(&folder_id, &id, off ? SEL_UNTAGGED : SEL_TAGGED);
  if (code != PB_OK) book.Fail("TagRecord", code, Describe(info));
  std::printf("%s %s\n", off ? "untagged" : "tagged", Describe(info).c_str());
  return kExitOk;
}

int CmdFields(Context& ctx, const Args&) {
  Book book(ctx);
  _FIELDLIST* fields = book.catalogue();
  _MAPTABLE* map = book.mapping();
  // The table, the CSV and the JSON are built side by side in one pass over the catalogue, and the
  // format is chosen at the end. A new column has to be added to both rows and json.
  std::vector<std::vector<std::string>> rows{{"ROW", "LABEL", "TAG", "FIELDS"}};
  std::string json = "[\n";
  for (ULONG r = 0; r < fields->ulCount; ++r) {
    const _FIELDLISTROW& row = fields->lpRows[r];
    // A label that fills its array has no terminator, so strnlen keeps the read inside it.
    const std::string label =
        FromBook(std::string(row.szLabel, strnlen(row.szLabel, sizeof row.szLabel)));
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08x", row.ulPropTag);
    std::string mapped;
    std::string mapped_json;
    // The map goes from field to row, so it is searched once for each row to turn it around.
    // Several fields may share a row: if aMap[3] and aMap[9] are both 5, row 5 lists both. A row
    // that no field points to gets an empty list.
    for (int n = 0; n < PB_FIELD_COUNT; ++n) {
      if (map->aMap[n] != static_cast<LONG>(r)) continue;
      mapped += (mapped.empty() ? "" : " ") + std::string(codec::FieldKeyword(n));
      mapped_json += (mapped_json.empty() ? "" : ", ") + JsonString(std::string(codec::FieldKeyword(n)));
    }
    // The table and the CSV show "(not in use)" for an empty label, while the JSON keeps the empty
    // string, so a program can test for it.
    rows.push_back({std::to_string(r), label.empty() ? "(not in use)" : label, tag, mapped});
    json += "  {\"row\": " + std::to_string(r) + ", \"label\": " + JsonString(label) +
            ", \"tag\": " + JsonString(tag) + ", \"fields\": [" + mapped_json + "]}" +
            (r + 1 < fields->ulCount ? ",\n" : "\n");
  }
  if (ctx.format == Format::kJson) std::printf("%s]\n", json.c_str());
  else if (ctx.format == Format::kCsv) PrintCsv(rows);
  else PrintTable(rows);
  return kExitOk;
}

}  // namespace qarnbook
