// setup (the registry values an installer writes), mapping (the host's field mapping, kept
// beside the registry), demo (a sample book) and watch (the host's notification queue).
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>

#include "platform/win32/registry_text.h"
#include "tools/qarnbook/book.h"
#include "tools/qarnbook/causes.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/commands.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/record_fields.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/text_and_ids.h"

namespace qarnbook {

namespace {

constexpr const char* kWabSection = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\WAB\\DLLPath";
constexpr const char* kEngineSection = "HKEY_LOCAL_MACHINE\\Software\\Qarn\\Engine";
constexpr const char* kCodePageSection =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string EscapeRegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Sets one value line in a REGEDIT4 text, keeping every other line as it was. `name_prefix`
// is how the value's line begins ("@=" or "\"MailClientVersion\"="), compared ignoring case.
void SetRegistryValue(std::vector<std::string>* lines, const std::string& section,
                      const std::string& name_prefix, const std::string& line) {
  const std::string wanted = "[" + Lower(section) + "]";
  size_t start = lines->size();
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string l = (*lines)[i];
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (Lower(l) == wanted) {
      start = i;
      break;
    }
  }
  if (start == lines->size()) {
    if (!lines->empty() && !lines->back().empty()) lines->push_back("");
    lines->push_back("[" + section + "]");
    lines->push_back(line);
    return;
  }
  size_t last = start;
  for (size_t i = start + 1; i < lines->size() && ((*lines)[i].empty() || (*lines)[i][0] != '['); ++i) {
    if (Lower((*lines)[i]).rfind(Lower(name_prefix), 0) == 0) {
      (*lines)[i] = line;
      return;
    }
    if (!(*lines)[i].empty()) last = i;
  }
  lines->insert(lines->begin() + static_cast<long>(last) + 1, line);
}

// Whether the registry reader, given `text`, finds `library` as the address-book library and
// `version` as the mail client version: the same parser, the same keys and types the driver
// and the engine ask for.
bool ReadsBack(const std::string& text, const std::string& library, uint32_t version,
               long code_page) {
  const std::optional<qarn::win32::RegistryTree> tree = qarn::win32::ParseRegistryText(text);
  if (!tree) return false;
  auto value = [&](const char* section, const char* name) -> const qarn::win32::RegistryValue* {
    const auto key = tree->find(qarn::win32::FoldKeyPath(section));
    if (key == tree->end()) return nullptr;
    const auto found = key->second.find(name);
    return found == key->second.end() ? nullptr : &found->second;
  };
  const qarn::win32::RegistryValue* path = value(kWabSection, "");
  const qarn::win32::RegistryValue* mail = value(kEngineSection, "mailclientversion");
  if (code_page > 0) {
    const qarn::win32::RegistryValue* acp = value(kCodePageSection, "acp");
    const std::string stored = std::to_string(code_page) + '\0';
    if (acp == nullptr || acp->type != REG_SZ ||
        acp->data != std::vector<uint8_t>(stored.begin(), stored.end())) {
      return false;
    }
  }
  const std::string stored_library = library + '\0';
  const uint8_t stored_version[4] = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                                     static_cast<uint8_t>(version >> 16),
                                     static_cast<uint8_t>(version >> 24)};
  return path != nullptr && path->type == REG_SZ &&
         path->data == std::vector<uint8_t>(stored_library.begin(), stored_library.end()) &&
         mail != nullptr && mail->type == REG_DWORD &&
         mail->data == std::vector<uint8_t>(std::begin(stored_version), std::end(stored_version));
}

// The file a settings name stands for: the file a link of the user's reaches (the reader has
// let the link pass), so that a registry kept elsewhere through a link stays where it is.
std::string FileToReplace(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;  // a link to nothing: refused
  return resolved;
}

void MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == "." || FileExists(dir)) return;
  MakeDirs(DirName(dir));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Failure("cannot make the folder " + dir + ": " + std::strerror(errno) +
                  "; choose another registry file with --registry");
  }
}

}  // namespace

int CmdSetup(Context& ctx, const Args& args) {
  long version = 6;
  if (args.Has("--mail-client-version")) {
    const std::string text = args.Get("--mail-client-version");
    char* end = nullptr;
    version = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || version < 0 || version > 99) {
      throw UsageError("--mail-client-version takes a version number from 0 to 99: e.g. 6");
    }
  }
  long code_page = 0;  // 0: leave the registry's as it is
  if (args.Has("--code-page")) {
    const std::string text = args.Get("--code-page");
    char* end = nullptr;
    code_page = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || code_page <= 0 || code_page > 65535 ||
        !IsValidCodePage(static_cast<UINT>(code_page))) {
      throw UsageError("--code-page takes one of the code pages 65001 (UTF-8), 1250 to 1258, "
                       "874, 932, 936, 949 and 950: e.g. 65001");
    }
  }
  if (ctx.registry.empty()) {
    throw Failure("there is no place for the registry file: set HOME, or name one with "
                  "--registry FILE");
  }
  const std::string library = WabLibraryPath();
  if (!FileExists(library)) {
    throw Failure("the address-book library " + library +
                  " is not there: build everything first (make build)");
  }
  // A registry another user could change is not rewritten either: what it holds is theirs.
  const std::string text =
      ReadTrustedSettings(ctx.registry, "the registry file", "run 'qarnbook setup'",
                          qarn::win32::kMaxRegistryTextBytes)
          .value_or("");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) lines = {"REGEDIT4"};
  SetRegistryValue(&lines, kWabSection, "@=", "@=\"" + EscapeRegString(library) + "\"");
  char dword[64];
  std::snprintf(dword, sizeof dword, "\"MailClientVersion\"=dword:%08lx", version);
  SetRegistryValue(&lines, kEngineSection, "\"MailClientVersion\"=", dword);
  if (code_page > 0) {
    SetRegistryValue(&lines, kCodePageSection, "\"ACP\"=",
                     "\"ACP\"=\"" + std::to_string(code_page) + "\"");
  }
  // Keep the file's own line ends.
  const char* eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string updated;
  for (const std::string& line : lines) updated += line + eol;

  if (updated == text) {
    std::printf("the registry %s is up to date\n", ctx.registry.c_str());
  } else {
    if (!ReadsBack(updated, library, static_cast<uint32_t>(version), code_page)) {
      throw Failure("the registry file " + ctx.registry +
                    " is malformed, so the engine would not read the new values: fix it or "
                    "remove it, then run 'qarnbook setup' again");
    }
    const std::string target = FileToReplace(ctx.registry);
    MakeDirs(DirName(target));
    WriteFileAtomically(target, updated, "the registry file");
    std::printf("wrote the registry %s\n", ctx.registry.c_str());
  }
  std::printf("  address-book library: %s\n", library.c_str());
  std::printf("  mail client version:  %ld%s\n", version,
              version >= 5 ? " (named properties, tags and categories in use)"
                           : " (below 5: no named properties, tags or categories)");
  if (code_page > 0) {
    std::printf("  active code page:     %ld (text in books made from now on; a book made under\n"
                "                        another code page opens only under its own)\n",
                code_page);
  }
  return kExitOk;
}

int CmdMapping(Context& ctx, const Args& args) {
  const std::string file = MappingFilePath(ctx);
  if (file.empty()) {
    throw Failure("there is no registry file to keep the mapping beside: set HOME, or name one "
                  "with --registry FILE");
  }
  // The mapping depends on what the registry names: it must name a library.
  if (std::string p = RegistrationProblem(ctx.registry); !p.empty()) throw Failure(p);
  std::vector<std::pair<int, LONG>> changes;
  for (const std::string& a : args.positional) {
    auto [field, row_text] = ParseAssignment(a);
    LONG row = -1;
    if (row_text != "-" && row_text != "-1" && Lower(row_text) != "none") {
      char* end = nullptr;
      const long value = std::strtol(row_text.c_str(), &end, 10);
      if (row_text.empty() || *end != '\0' || value < 0 || value > 56) {
        throw UsageError("'" + a + "': ROW is a catalogue row from 0 to 56 ('qarnbook fields' "
                         "lists them), or - to leave the field unmapped");
      }
      row = static_cast<LONG>(value);
    }
    changes.emplace_back(field, row);
  }
  auto driver = LoadDriver();
  _MAPTABLE* table = nullptr;
  if ((*driver)->GetMapping(&table, 1) != PB_OK || table == nullptr) {
    throw Failure("GetMapping failed: the driver has no mapping table; rebuild qarnbook");
  }
  const _MAPTABLE defaults = *table;
  _FIELDLIST* catalogue = nullptr;
  if ((*driver)->GetAvailableFields(&catalogue) != PB_OK || catalogue == nullptr) {
    throw Failure("GetAvailableFields failed: the driver has no catalogue; rebuild qarnbook");
  }
  if (args.Has("--reset")) {
    if (FileExists(file) && unlink(file.c_str()) != 0) {
      throw Failure("cannot remove the mapping file " + file + ": " + std::strerror(errno));
    }
  } else {
    for (const std::string& w : ApplySavedMapping(ctx, table)) {
      std::fprintf(stderr, "qarnbook: warning: %s\n", w.c_str());
    }
  }
  for (const auto& [field, row] : changes) {
    if (row >= 0 && catalogue->lpRows[row].ulPropTag == 0) {
      throw UsageError("catalogue row " + std::to_string(row) +
                       " is not in use: it needs mail client version 5 or later ('qarnbook "
                       "setup'); 'qarnbook fields' lists the rows");
    }
    table->aMap[field] = row;
  }
  if (!changes.empty()) {
    std::string text = "# qarnbook's field mapping: FIELD=ROW where it differs from the default\n";
    for (int n = 0; n < PB_FIELD_COUNT; ++n) {
      if (table->aMap[n] != defaults.aMap[n]) {
        text += std::string(codec::FieldKeyword(n)) + "=" + std::to_string(table->aMap[n]) + "\n";
      }
    }
    const std::string target = FileToReplace(file);
    MakeDirs(DirName(target));
    WriteFileAtomically(target, text, "the mapping file");
  }
  std::vector<std::vector<std::string>> rows{{"FIELD", "NO", "LENGTH", "ROW", "LABEL", ""}};
  for (int n = 0; n < PB_FIELD_COUNT; ++n) {
    const LONG row = table->aMap[n];
    std::string label;
    if (row >= 0 && static_cast<ULONG>(row) < catalogue->ulCount) {
      const char* l = catalogue->lpRows[row].szLabel;
      label = FromBook(std::string(l, strnlen(l, 256)));
    }
    rows.push_back({std::string(codec::FieldKeyword(n)), std::to_string(n),
                    std::to_string(codec::FieldLength(n) - 1),
                    row < 0 ? "-" : std::to_string(row), label,
                    row != defaults.aMap[n] ? "(changed)" : ""});
  }
  PrintTable(rows);
  if (args.Has("--reset")) std::printf("the mapping is the default again\n");
  else if (!changes.empty()) std::printf("saved in %s; every command uses it from now on\n", file.c_str());
  return kExitOk;
}

// ---- demo ----

namespace {

struct DemoContact {
  const char* folder;  // "" for the root only
  std::vector<std::pair<int, const char*>> fields;
};

const char* const kDemoFolders[] = {"Family", "Friends", "Friends/Climbing",
                                    "Friends/Climbing/Alps", "Friends/Chess", "Work",
                                    "Work/Team", "Work/Clients"};

std::vector<DemoContact> DemoContacts() {
  using codec::kSurname, codec::kName, codec::kEmailO, codec::kPhoneStd, codec::kMobilO,
      codec::kCompany, codec::kCityH, codec::kAnniv1, codec::kNotes, codec::kFunction,
      codec::kPhoneH, codec::kSurnom;
  std::vector<DemoContact> c = {
      {"Family", {{kSurname, "Zoë"}, {kName, "Dubois"}, {kEmailO, "zoe@dubois.example"},
                  {kPhoneH, "+33 1 42 00 11 22"}, {kAnniv1, "1984-03-21"}, {kCityH, "Paris"}}},
      {"Family", {{kSurname, "Léon"}, {kName, "Dubois"}, {kMobilO, "+33 6 12 34 56 78"},
                  {kCityH, "Lyon"}, {kAnniv1, "1952-11-02"},
                  {kNotes, "Grand-père.\nCalls on Sundays; likes crosswords and long walks."}}},
      {"Family", {{kSurname, "Inès"}, {kName, "Dubois"}, {kEmailO, "ines@dubois.example"},
                  {kSurnom, "Nénette"}}},
      {"Family", {{kSurname, "Hugo"}, {kName, "Martin"}, {kPhoneH, "+33 4 78 00 00 01"}}},
      {"Friends", {{kSurname, "Jürgen"}, {kName, "Müller"}, {kEmailO, "juergen@mueller.example"},
                   {kCityH, "München"}}},
      {"Friends", {{kSurname, "Ana"}, {kName, "Muñoz"}, {kMobilO, "+34 600 123 456"},
                   {kCityH, "Sevilla"}}},
      {"Friends", {{kSurname, "Søren"}, {kName, "Ødegaard"}, {kEmailO, "soren@example.no"}}},
      {"Friends", {{kSurname, "Chloé"}, {kName, "Laurent"}, {kPhoneH, "+33 5 56 00 00 02"}}},
      {"Friends/Climbing", {{kSurname, "Mathilde"}, {kName, "Roux"}, {kMobilO, "+33 6 98 76 54 32"},
                            {kEmailO, "mathilde.roux@example.fr"}, {kCityH, "Grenoble"},
                            {kNotes, "Belay partner on Tuesdays.\nKnows every route at the "
                                     "Bastille crag."}}},
      {"Friends/Climbing", {{kSurname, "Tomás"}, {kName, "Ortega"}, {kMobilO, "+34 611 222 333"}}},
      {"Friends/Climbing", {{kSurname, "Elif"}, {kName, "Kaya"}}},
      {"Friends/Climbing", {{kSurname, "Noah"}, {kName, "Bernard"}, {kEmailO, "noah@example.ch"}}},
      {"Friends/Climbing/Alps", {{kSurname, "Gaspard"}, {kName, "Fontaine"},
                                 {kFunction, "Mountain guide"}, {kPhoneStd, "+33 4 50 53 00 88"},
                                 {kCityH, "Chamonix"}}},
      {"Friends/Climbing/Alps", {{kSurname, "Ursula"}, {kName, "Brändli"}, {kCityH, "Zermatt"}}},
      {"Friends/Climbing/Alps", {{kSurname, "Pietro"}, {kName, "Dal Bianco"}, {kCityH, "Cortina"}}},
      {"Friends/Chess", {{kSurname, "Magnus"}, {kName, "Lindqvist"}, {kEmailO, "magnus@example.se"}}},
      {"Friends/Chess", {{kSurname, "Irène"}, {kName, "Petit"}, {kPhoneH, "+33 3 80 00 00 03"}}},
      {"Friends/Chess", {{kSurname, "Dmitri"}, {kName, "Volkov"}}},
      {"Work", {{kSurname, "Claire"}, {kName, "Moreau"}, {kCompany, "Qarn SA"},
                {kFunction, "Directrice technique"}, {kEmailO, "claire.moreau@qarn.example"},
                {kPhoneStd, "+33 1 70 00 00 10"}}},
      {"Work", {{kSurname, "Rémi"}, {kName, "Girard"}, {kCompany, "Qarn SA"},
                {kFunction, "Comptable"}, {kEmailO, "remi.girard@qarn.example"}}},
      {"Work/Team", {{kSurname, "Sofia"}, {kName, "Costa"}, {kCompany, "Qarn SA"},
                     {kFunction, "Développeuse"}, {kEmailO, "sofia.costa@qarn.example"},
                     {kPhoneStd, "+33 1 70 00 00 11"}}},
      {"Work/Team", {{kSurname, "Yannick"}, {kName, "Le Gall"}, {kCompany, "Qarn SA"},
                     {kFunction, "Testeur"}, {kEmailO, "yannick.legall@qarn.example"}}},
      {"Work/Team", {{kSurname, "Aïcha"}, {kName, "Benali"}, {kCompany, "Qarn SA"},
                     {kFunction, "Chef de projet"}, {kEmailO, "aicha.benali@qarn.example"}}},
      {"Work/Team", {{kSurname, "Bjørn"}, {kName, "Nilsen"}, {kCompany, "Qarn SA"},
                     {kEmailO, "bjorn.nilsen@qarn.example"}}},
      {"Work/Clients", {{kCompany, "Boulangerie Lefèvre"}, {kEmailO, "contact@lefevre.example"},
                        {kPhoneStd, "+33 2 99 00 00 20"}}},
      {"Work/Clients", {{kSurname, "Hélène"}, {kName, "Faure"}, {kCompany, "Faure & Fils"},
                        {kEmailO, "helene@faure.example"}}},
      {"Work/Clients", {{kSurname, "Kenji"}, {kName, "Sato"}, {kCompany, "Sato Trading"},
                        {kEmailO, "k.sato@sato.example"}}},
      {"Work/Clients", {{kSurname, "Grace"}, {kName, "O'Neill"}, {kCompany, "Dublin Foods"},
                        {kPhoneStd, "+353 1 000 0000"}}},
      {"", {{kSurname, "Plombier"}, {kName, "Urgence"}, {kPhoneStd, "+33 800 00 00 00"}}},
      {"", {{kSurname, "Cabinet"}, {kName, "Médical"}, {kPhoneStd, "+33 1 45 00 00 00"}}},
      {"", {{kCompany, "Pharmacie du Centre"}, {kPhoneStd, "+33 1 46 00 00 00"}}},
      {"", {{kSurname, "Garage"}, {kName, "Renaud"}, {kPhoneStd, "+33 1 47 00 00 00"}}},
      {"", {{kSurname, "Taxi"}, {kName, "G7"}, {kPhoneStd, "+33 1 41 27 66 99"}}},
      {"", {{kSurname, "Mairie"}, {kName, "Annexe"}, {kPhoneStd, "+33 1 48 00 00 00"}}},
  };
  return c;
}

void Heading(const std::string& text) { std::printf("\n== %s ==\n", text.c_str()); }

void DemoCommand(const std::string& line) { std::printf("$ qarnbook %s\n", line.c_str()); }

}  // namespace

int CmdDemo(Context& ctx, const Args& args) {
  const std::string file = args.positional.empty() ? "demo.wab" : args.positional[0];
  if (FileExists(file) && !args.Has("--replace")) {
    throw Failure(file + " exists already: give --replace to make the demo book anew, or name "
                  "another file");
  }
  ctx.book = file;
  Book book(ctx, /*create=*/true);
  std::map<std::string, _PB_ENTRY_ID> ids{{"", _PB_ENTRY_ID{}}};
  for (const char* path : kDemoFolders) {
    std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
    std::string name = ToBook(slash == std::string::npos ? p : p.substr(slash + 1), "a folder name");
    _PB_ENTRY_ID parent_id = ids[parent];
    _PB_ENTRY_ID created{};
    const LONG code = book.driver()->CreateFolder(parent.empty() ? nullptr : &parent_id,
                                                  parent.empty() ? FOLDER_GENERIC : FOLDER_KIND3,
                                                  name.data(), &created);
    if (code != PB_OK) book.Fail("CreateFolder", code, std::string("the folder ") + path);
    ids[p] = created;
  }
  const std::vector<DemoContact> contacts = DemoContacts();
  for (const DemoContact& c : contacts) {
    tagRecordDataFile record{};
    std::string notes;
    bool has_notes = false;
    for (const auto& [field, value] : c.fields) {
      SetField(book, &record, field, value, &notes);
      has_notes |= field == codec::kNotes;
    }
    _PB_ENTRY_ID folder = ids[c.folder];
    const LONG code =
        book.driver()->CreateRecord(&folder, &record, nullptr, has_notes ? notes.c_str() : nullptr);
    if (code != PB_OK) book.Fail("CreateRecord", code, "a demo contact");
  }
  book.Refresh();
  std::printf("made the demo book %s: %zu contacts in %zu folders\n", file.c_str(), contacts.size(),
              std::size(kDemoFolders));

  Heading("the folder tree");
  DemoCommand("folders");
  PrintFolders(book, Format::kTable);

  Heading("a record");
  DemoCommand("show '#1' --in Friends/Climbing");
  FolderInfo climbing = book.Folder("Friends/Climbing");
  PrintRecord(book.Record(climbing, "#1"), Format::kTable);

  Heading("a count");
  DemoCommand("count Friends/Climbing");
  PrintTable({{"FOLDER", "RECORDS"},
              {climbing.path, std::to_string(book.Count(climbing))},
              {"/", std::to_string(book.Count(book.Folder("/")))}});

  Heading("a tag");
  FolderInfo family = book.Folder("Family");
  if (MailClientVersion() >= 5) {
    DemoCommand("tag #2 --in Family --off");
    RecordInfo leon = book.Record(family, "#2");
    _PB_ENTRY_ID fid = family.id, rid = leon.id;
    const LONG code = book.driver()->TagRecord(&fid, &rid, SEL_UNTAGGED);
    if (code != PB_OK) book.Fail("TagRecord", code, "a demo contact");
    std::printf("%s: tagged %s before, %s now (a record never tagged reads as tagged)\n",
                DisplayName(leon.record).c_str(), leon.tagged ? "yes" : "no",
                book.Record(family, "#2").tagged ? "yes" : "no");
  } else {
    std::printf("(tags need mail client version 5 or later: run 'qarnbook setup')\n");
  }

  Heading("a move");
  FolderInfo chess = book.Folder("Friends/Chess");
  DemoCommand("move '#1' --from Friends/Chess --to Friends/Climbing");
  {
    RecordInfo magnus = book.Record(chess, "#1");
    _PB_ENTRY_ID rid = magnus.id, sid = chess.id, tid = climbing.id;
    const LONG code = book.driver()->MoveRecord(&rid, &sid, &tid);
    if (code != PB_OK) book.Fail("MoveRecord", code, "a demo contact");
    std::printf("moved %s: Friends/Chess now holds %u, Friends/Climbing %u\n",
                DisplayName(magnus.record).c_str(), book.Count(chess), book.Count(climbing));
  }

  Heading("a copy");
  FolderInfo team = book.Folder("Work/Team");
  DemoCommand("copy '#1' --from Work/Team --to Family");
  {
    RecordInfo sofia = book.Record(team, "#1");
    _PB_ENTRY_ID rid = sofia.id, sid = team.id, tid = family.id;
    const LONG code = book.driver()->CopyRecord(&rid, &sid, &tid);
    if (code != PB_OK) book.Fail("CopyRecord", code, "a demo contact");
    std::printf("%s is now in Work/Team and in Family (one contact, two folders): Family holds %u\n",
                DisplayName(sofia.record).c_str(), book.Count(family));
  }
  std::printf("\nthe demo book is %s; try: qarnbook --book %s list Family\n", file.c_str(),
              file.c_str());
  return kExitOk;
}

// ---- watch ----

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char* CodeName(int code) {
  switch (code) {
    case PB_NOTIFY_MODIFIED: return "PB_NOTIFY_MODIFIED (changed)";
    case PB_NOTIFY_CREATED: return "PB_NOTIFY_CREATED (created)";
    case PB_NOTIFY_DELETED: return "PB_NOTIFY_DELETED (deleted)";
    case PB_NOTIFY_MOVED: return "PB_NOTIFY_MOVED (moved)";
    case PB_NOTIFY_COPIED: return "PB_NOTIFY_COPIED (copied)";
    default: return "unknown code";
  }
}

}  // namespace

int CmdWatch(Context& ctx, const Args&) {
  qarn::HostApplication application;  // registered before the book opens: no change is missed
  Book book(ctx);
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("watching %s for changes (Ctrl-C to stop)\n", book.path().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    int code = 0;
    if (!application.WaitCode(&code, 200)) continue;
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    if (std::printf("%s.%03ld  %d  %s\n", stamp, static_cast<long>(now.tv_usec / 1000), code,
                    CodeName(code)) < 0 ||
        std::fflush(stdout) != 0) {
      std::clearerr(stdout);  // the reader went away: no output was lost
      break;
    }
  }
  return kExitOk;
}

}  // namespace qarnbook
