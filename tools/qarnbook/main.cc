// qarnbook: the host engine's command-line phone book. Each command is a row of the command
// table; global options come before the command, the command's own after it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "src/driver/version_info.h"
#include "tools/qarnbook/book.h"
#include "tools/qarnbook/cli.h"
#include "tools/qarnbook/codec/contact.h"
#include "tools/qarnbook/commands.h"
#include "tools/qarnbook/locations.h"
#include "tools/qarnbook/output.h"
#include "tools/qarnbook/safe_file.h"
#include "tools/qarnbook/search_text.h"

namespace qarnbook {
namespace {

// Turns a command line into one call of a command function and an exit status. main hands the
// arguments to Run, which reads the global options, finds the command in the table from Commands,
// parses the rest into Args by that row's options and argument bounds, checks the registry file
// and calls the row's function. Errors travel as exceptions to main, which prints them and picks
// the status; a normal result passes through FlushOutput, so that a failed write is noticed. Help,
// manual page and completions are printed from the same table, so they follow a changed row.
struct Option {
  const char* name;
  bool takes_value;
};

// One row of the command table. Run parses by options, min_args, max_args and formats; usage is
// text for people and is never parsed, so an option mentioned there is accepted only once it is in
// options too.
struct Command {
  // Compared exactly, letter case included, with the word after the global options. It must be
  // unique in the table, since a later row of the same name would win the lookup in Run.
  const char* name;
  // Printed after "qarnbook" in the help and in the error for a wrong number of arguments. It
  // leaves out --format, which PrintCommandHelp and PrintManual append when formats is set.
  const char* usage;
  // Carries no final full stop: PrintManual adds one.
  const char* summary;
  const char* details;  // more lines of help, or ""
  const char* example;
  // Leaves out --help and --format, which Run handles itself for a command; Complete adds them to
  // its list for the same reason.
  std::vector<Option> options;
  // Both bounds are inclusive, and options and their values do not count: "move '#1' --from Work
  // --to Friends" has one positional argument.
  size_t min_args, max_args;  // positional arguments
  bool formats;               // takes --format
  // Called once parsing has succeeded and the argument count is within bounds, so it may index
  // positional up to min_args without a test. Its result becomes the exit status unless the output
  // cannot be written.
  CommandFn run;
};

// Declared ahead of the table because a row needs the address of CmdCapabilities; both functions
// are defined after it.
int CmdVersion(Context&, const Args&);
int CmdCapabilities(Context&, const Args&);

// The largest size_t, so that the test against max_args in Run can never refuse a count.
constexpr size_t kMany = ~size_t{0};

// Built on the first call and kept until the program ends, so references and pointers to its rows,
// such as the one Run holds while it parses, stay valid. The rows' order is the order of the help,
// the manual and the completions. Designated initializers have to follow the order of the fields
// in Command.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {.name = "setup",
       .usage = "setup [--mail-client-version N] [--code-page N]",
       .summary = "write the registry values an installer writes",
       .details =
           "Registers the address-book library (lib/libwab32.so "
           "beside qarnbook) and the mail client\n"
           "version (default 6: named properties, tags and categories in use). Keeps every other\n"
           "value of the registry file; running it again changes nothing. --code-page sets the\n"
           "active code page of the book's text: 65001 (UTF-8) holds every language; 1252 (the\n"
           "default), 1250 to 1258, 874, 932, 936, 949 and 950 are the platform's others.",
       .example = "qarnbook --registry demo/registry.reg setup --code-page 65001",
       .options = {{"--mail-client-version", true}, {"--code-page", true}},
       .min_args = 0,
       .max_args = 0,
       .formats = false,
       .run = CmdSetup},
      {.name = "demo",
       .usage = "demo [FILE] [--replace]",
       .summary = "make a sample book and show what qarnbook does",
       .details =
           "Makes FILE (default demo.wab) with a few "
           "dozen contacts in nested folders, then shows\n"
           "the folder tree, a record, a count, a tag, a move and a copy.",
       .example = "qarnbook demo demo/demo.wab --replace",
       .options = {{"--replace", false}},
       .min_args = 0,
       .max_args = 1,
       .formats = false,
       .run = CmdDemo},
      {.name = "create",
       .usage = "create FILE [--replace]",
       .summary = "make a new, empty book",
       .details = "Refuses a file that exists unless --replace is given (which replaces it).",
       .example = "qarnbook create ~/contacts.wab",
       .options = {{"--replace", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdCreate},
      {.name = "folders",
       .usage = "folders [--ids]",
       .summary = "show the folder tree",
       .details =
           "The root (/) is the whole book; every other "
           "folder is a list of records, and may hold\n"
           "folders of its own. RECORDS counts a folder's "
           "own records, WITH SUBFOLDERS the records\n"
           "in it or in any folder under it, each once.",
       .example = "qarnbook folders --format json",
       .options = {{"--ids", false}},
       .min_args = 0,
       .max_args = 0,
       .formats = true,
       .run = CmdFolders},
      {.name = "mkdir",
       .usage = "mkdir PATH [--kind N]",
       .summary = "make a folder",
       .details = "The parent must exist. N is the folder kind, 0 to 7 (default 1, generic).",
       .example = "qarnbook mkdir Friends/Climbing",
       .options = {{"--kind", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdMkdir},
      {.name = "rename",
       .usage = "rename PATH NAME",
       .summary = "rename a folder",
       .details = "",
       .example = "qarnbook rename Friends/Climbing Bouldering",
       .options = {},
       .min_args = 2,
       .max_args = 2,
       .formats = false,
       .run = CmdRename},
      {.name = "rmdir",
       .usage = "rmdir PATH [--yes]",
       .summary = "remove a folder and the folders in it",
       .details =
           "Its records stay in the book. On a terminal, a folder that holds records is removed\n"
           "only once you answer y; --yes answers for you.",
       .example = "qarnbook rmdir Friends/Climbing",
       .options = {{"--yes", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdRmdir},
      {.name = "empty",
       .usage = "empty PATH [--yes]",
       .summary = "take every record out of a folder",
       .details =
           "For a folder: its records leave it and stay "
           "in the book. For the root (/): every record\n"
           "is deleted from the book. On a terminal it asks first; --yes answers for you.",
       .example = "qarnbook empty Friends",
       .options = {{"--yes", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdEmpty},
      {.name = "count",
       .usage = "count [PATH]",
       .summary = "count the records of a folder (default the root)",
       .details = "",
       .example = "qarnbook count Friends",
       .options = {{"--in", true}},
       .min_args = 0,
       .max_args = 1,
       .formats = true,
       .run = CmdCount},
      {.name = "list",
       .usage = "list [PATH] [--sort FIELD [--reverse]]",
       .summary = "list the records of a folder (default the root)",
       .details =
           "#N is a record's position, which REF takes, "
           "and ID its identifier. TAG * marks tagged\n"
           "records (a record never tagged counts as "
           "tagged). --sort orders them by a field, letter\n"
           "case and accents aside, records without it last; #N stays the position in the folder.",
       .example = "qarnbook list Friends --sort NAME --format csv",
       .options = {{"--in", true}, {"--sort", true}, {"--reverse", false}, {"--ids", false}},
       .min_args = 0,
       .max_args = 1,
       .formats = true,
       .run = CmdList},
      {.name = "find",
       .usage = "find TEXT [--in PATH] [--field FIELD] [--sort FIELD [--reverse]]",
       .summary = "list the records that hold a text",
       .details =
           "Every record of the book (or of the folder "
           "PATH) any of whose fields, the whole notes\n"
           "included, or the field FIELD alone, contains TEXT, letter case and accents aside\n"
           "('muller' finds Müller). Printed as list prints them.",
       .example = "qarnbook find dupont --in Friends --field 'E-MAIL(O)'",
       .options = {{"--in", true}, {"--field", true}, {"--sort", true}, {"--reverse", false},
                   {"--ids", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = true,
       .run = CmdFind},
      {.name = "show",
       .usage = "show REF [--in PATH]",
       .summary = "show one record with its whole notes",
       .details = "",
       .example = "qarnbook show '#1' --in Friends",
       .options = {{"--in", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = true,
       .run = CmdShow},
      {.name = "add",
       .usage = "add [PATH] FIELD=VALUE ...",
       .summary = "add a record, and print its identifier",
       .details =
           "FIELD is an engine keyword ('qarnbook mapping' "
           "lists them), any letter case. Under the\n"
           "default mapping SURNAME holds the given name "
           "and NAME the family name. Long notes are\n"
           "kept whole; another value too long for its field is cut, with a warning.",
       .example = "qarnbook add Friends SURNAME=Jean NAME=Martin 'E-MAIL(O)=jean@example.org'",
       .options = {{"--in", true}},
       .min_args = 1,
       .max_args = kMany,
       .formats = false,
       .run = CmdAdd},
      {.name = "update",
       .usage = "update REF FIELD=VALUE ... [--in PATH]",
       .summary = "change fields of a record",
       .details =
           "Only the fields named change; an empty VALUE empties the field. Notes stay whole.",
       .example = "qarnbook update '#2' --in Friends 'PHONE(STD)=+33 1 23 45 67 89'",
       .options = {{"--in", true}},
       .min_args = 2,
       .max_args = kMany,
       .formats = false,
       .run = CmdUpdate},
      {.name = "delete",
       .usage = "delete REF [--from PATH] [--yes]",
       .summary = "delete a record, or take it out of a folder",
       .details =
           "From the root: the record is deleted from "
           "the book (on a terminal, once you answer y;\n"
           "--yes answers for you). From a folder: it leaves that folder and stays in the book.",
       .example = "qarnbook delete '#3' --from Friends",
       .options = {{"--from", true}, {"--in", true}, {"--yes", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdDelete},
      {.name = "move",
       .usage = "move REF --from PATH --to PATH",
       .summary = "move a record from one folder to another",
       .details =
           "--from defaults to the root. Moving from the "
           "root puts the record into the folder (it\n"
           "stays in the root, which holds every record); moving to the root takes it out of the\n"
           "source folder.",
       .example = "qarnbook move '#1' --from Friends --to Friends/Climbing",
       .options = {{"--from", true}, {"--to", true}, {"--in", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdMove},
      {.name = "copy",
       .usage = "copy REF --from PATH --to PATH",
       .summary = "copy a record into a folder",
       .details =
           "Into a folder: the same record is then in "
           "both. Into the root: a new record, a copy of\n"
           "its fields (not its tag).",
       .example = "qarnbook copy '#1' --from Work --to Friends",
       .options = {{"--from", true}, {"--to", true}, {"--in", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdCopy},
      {.name = "tag",
       .usage = "tag REF [--off] [--in PATH]",
       .summary = "tag a record, or untag it with --off",
       .details = "Tags need mail client version 5 or later (qarnbook setup).",
       .example = "qarnbook tag '#1' --off",
       .options = {{"--off", false}, {"--in", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdTag},
      {.name = "fields",
       .usage = "fields",
       .summary = "show the address book's field catalogue",
       .details = "Each row is a property a field can be mapped to; FIELDS shows which fields are.",
       .example = "qarnbook fields",
       .options = {},
       .min_args = 0,
       .max_args = 0,
       .formats = true,
       .run = CmdFields},
      {.name = "mapping",
       .usage = "mapping [--reset] [FIELD=ROW ...]",
       .summary = "show or change the field mapping",
       .details =
           "FIELD=ROW maps a field to a catalogue row ('qarnbook fields'); FIELD=- unmaps it.\n"
           "The mapping is kept in qarnbook-mapping.txt "
           "beside the registry file and handed to the\n"
           "driver at every open; --reset goes back to the default.",
       .example = "qarnbook mapping 'E-MAIL(H)=15' MANAGER=52",
       .options = {{"--reset", false}},
       .min_args = 0,
       .max_args = kMany,
       .formats = false,
       .run = CmdMapping},
      {.name = "import",
       .usage = "import FILE [--into PATH] [--substitute] [--update] [--allow-duplicates]",
       .summary = "import contacts from vCard or CSV",
       .details =
           "Reads vCard 2.1, 3.0 and 4.0 (.vcf) and CSV "
           "(.csv: our keywords, or the headers other\n"
           "programs write; FILE - reads standard input, the format told by the content), in\n"
           "UTF-8, UTF-16, the charset a card declares, or a guessed one (reported); group cards\n"
           "and a CSV Folders column become folders below PATH, with their members. Prints what\n"
           "was imported, skipped (with the line and why) and failed. A\n"
           "character the book's code page cannot hold fails the contact, unless --substitute\n"
           "stores a plain letter (Ł as L) or '?' in its place, listing each substitution.\n"
           "A card whose UID names a record of this book (an export of it) is not imported again\n"
           "(into a folder that lacks the record, the record joins it); --update makes that\n"
           "record what the card holds (a field the card "
           "leaves empty is emptied). A contact with\n"
           "the name and an e-mail address or phone number of one in the folder is skipped as a\n"
           "likely duplicate, unless --allow-duplicates. "
           "Every value not stored is named with its\n"
           "line. Exit status 1 when a contact failed, a card or row was left out whole, or a\n"
           "non-empty file gave nothing to import.",
       .example = "qarnbook import contacts.vcf --into Friends",
       .options = {{"--into", true}, {"--in", true}, {"--substitute", false}, {"--update", false},
                   {"--allow-duplicates", false}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdImport},
      {.name = "export",
       .usage = "export FILE [--from PATH] [--vcard3 | --csv] [--columns outlook|keywords]",
       .summary = "export contacts to vCard or CSV",
       .details =
           "FILE.vcf gets vCard 4.0 (3.0 with --vcard3), "
           "each card with a UID, and a group card for\n"
           "each folder below PATH naming its members; FILE.csv gets CSV with Outlook's column\n"
           "names (--columns keywords: our field keywords) "
           "and a Folders column. An existing file\n"
           "is replaced. Importing the file into an empty "
           "book gives the same records and folders.\n"
           "FILE - writes the same to standard output: "
           "vCard 4.0 (3.0 with --vcard3), or CSV with\n"
           "--csv (the summary then goes to standard error).",
       .example = "qarnbook export friends.vcf --from Friends",
       .options = {{"--from", true}, {"--in", true}, {"--vcard3", false}, {"--csv", false},
                   {"--columns", true}},
       .min_args = 1,
       .max_args = 1,
       .formats = false,
       .run = CmdExport},
      {.name = "check",
       .usage = "check",
       .summary = "report every damaged entry of the book, and its integrity",
       .details =
           "Each entry that cannot be read is listed with its position (#N), identifier and what\n"
           "is wrong; then how many entries were read and whether the file's integrity holds.\n"
           "Exit status 0 for a healthy book, 1 otherwise. list and export skip such entries and\n"
           "say so, so that what can be read goes into a new book: export it, create a new book,\n"
           "and import the export there.",
       .example = "qarnbook --book contacts.wab check",
       .options = {},
       .min_args = 0,
       .max_args = 0,
       .formats = false,
       .run = CmdCheck},
      {.name = "watch",
       .usage = "watch",
       .summary = "print every change notification until interrupted",
       .details =
           "Each line: the time, the code and its name. Changes by other programs show within a\n"
           "second.",
       .example = "qarnbook watch",
       .options = {},
       .min_args = 0,
       .max_args = 0,
       .formats = false,
       .run = CmdWatch},
      {.name = "capabilities",
       .usage = "capabilities",
       .summary = "list the driver's operations and whether each is available",
       .details = "",
       .example = "qarnbook capabilities",
       .options = {},
       .min_args = 0,
       .max_args = 0,
       .formats = false,
       .run = CmdCapabilities},
  };
  return commands;
}

// Reads the version record out of the driver that is actually loaded, so with QARN_DRIVER set it
// describes that one. A driver that cannot be loaded makes LoadDriver throw, and nothing is
// printed.
int CmdVersion(Context&, const Args&) {
  auto driver = LoadDriver();
  // The lookup returns an untyped address, and the cast relies on the driver having been built
  // with the same QARN_VERSION_INFO layout as this program. The driver object stays in scope until
  // the last field is printed.
  auto info = static_cast<const QARN_VERSION_INFO*>(driver->Symbol(QARN_VERSION_INFO_NAME));
  if (info == nullptr) throw Failure("the driver has no version record: rebuild qarnbook");
  std::printf("%s (%s) %s\n", info->product_name, info->original_filename,
              info->file_description);
  std::printf("file version %u.%u.%u.%u (%s)\n", info->file_version[0], info->file_version[1],
              info->file_version[2], info->file_version[3], info->file_version_text);
  std::printf("product version %u.%u.%u.%u (%s)\n", info->product_version[0],
              info->product_version[1], info->product_version[2], info->product_version[3],
              info->product_version_text);
  std::printf("internal name %s, language %u, texts %s (code page %u)\n", info->internal_name,
              info->resource_language, info->string_block, info->translation_code_page);
  return kExitOk;
}

// The names a host may ask about: the driver's operations and the ones it knows to refuse.
constexpr const char* kCapabilityNames[] = {
    "OpenBook",     "SetOwner",     "CreateBook",   "GetMapping",          "GetAvailableFields",
    "CloseBook",    "GetFolderID",  "EnumFolders",  "CreateFolder",        "DeleteFolder",
    "RenameFolder", "EmptyFolder",  "GetFolderRecordCount", "ReadRecord",  "CreateRecord",
    "UpdateRecord", "DeleteRecord", "MoveRecord",   "CopyRecord",          "TagRecord",
    "SetRecordAccess", "GetRecordState", "GetFileInfo", "OnMapTableChanged",
};

// Asks the loaded driver about each name in turn, so the answers are its own and not a list kept
// here. A refused or unexpected answer is only printed; the exit status stays success.
int CmdCapabilities(Context&, const Args&) {
  auto driver = LoadDriver();
  for (const char* name : kCapabilityNames) {
    // A fresh copy for each name also keeps whatever the operation writes into it away from the
    // literals and from the name printed below.
    std::string copy = name;  // the operation takes a mutable name
    const LONG answer = (*driver)->IsFunctionAvailable(copy.data());
    const char* text = answer == PB_OK      ? "PB_OK (available)"
                       : answer == PB_FALSE ? "PB_FALSE (not available)"
                                            : "unexpected answer";
    // The column is 22 wide to fit the longest name, GetFolderRecordCount, at 20 characters; a
    // longer name would push its answer out of line.
    std::printf("%-22s %s\n", name, text);
  }
  return kExitOk;
}

// The first variable that is set and not empty decides: QARN_REGISTRY, then XDG_CONFIG_HOME, then
// HOME. With only HOME=/home/u the result is "/home/u/.config/qarn/registry.reg". Nothing is
// created or checked here.
std::string DefaultRegistryPath() {
  // Made absolute so that the path keeps its meaning whatever the current directory is later.
  if (const char* path = std::getenv("QARN_REGISTRY"); path && *path) return AbsolutePath(path);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/qarn/registry.reg";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.config/qarn/registry.reg";
  }
  // With no variable to go by there is no registry path, and MappingFilePath then returns an empty
  // path as well.
  return "";
}

// Prints the general help to standard output. Run uses it both when help was asked for and when no
// command was given; the exit status is what differs.
void PrintHelp() {
  std::printf(
      "usage: qarnbook [--book FILE] [--registry FILE] COMMAND [ARGUMENTS]\n\n"
      "the command-line phone book over the qarn driver\n\ncommands:\n");
  // The width pads short usages and does not cut long ones: that of import runs past 42 characters
  // and simply moves its summary to the right.
  for (const Command& c : Commands()) std::printf("  %-42s %s\n", c.usage, c.summary);
  std::printf(
      "  %-42s %s\n  %-42s %s\n",
      "--version", "show the driver's version information", "COMMAND --help (or -h)",
      "help on one command, with an example");
  // This text is itself printf's format string, so a percent sign added to it must be doubled. The
  // command names after --format are written by hand and do not follow the formats flags of the
  // table.
  std::printf(
      "\nPATH names a folder by its names from the root, '/' between levels (Friends/Climbing;\n"
      "'\\/' for a '/' inside a name); the root is / or empty. REF is #N, counting from 1 in the\n"
      "folder the command acts on (--from, else --in, else the root), or a record identifier\n"
      "as 'list' prints it. FIELD is an engine keyword (NAME, SURNAME, E-MAIL(O), ...), any case.\n"
      "--format table|json|csv works with folders, list, find, show, fields and count. On a\n"
      "terminal, tables fit its width and list, find and folders show identifiers with --ids.\n\n"
      "options:\n"
      "  --book FILE       the book (default $QARN_BOOK, else qarnbook.wab here)\n"
      "  --registry FILE   the registry file (default $QARN_REGISTRY, else\n"
      "                    $XDG_CONFIG_HOME/qarn/registry.reg)\n"
      "  --format FORMAT   table (default), json or csv\n\n"
      "environment:\n"
      "  QARN_BOOK, QARN_REGISTRY, QARN_DRIVER (the driver, default ../lib/libqarnoe.so)\n\n"
      "examples:\n"
      "  qarnbook setup\n"
      "  qarnbook create contacts.wab\n"
      "  qarnbook --book contacts.wab add SURNAME=Jean NAME=Martin 'E-MAIL(O)=jean@example.org'\n"
      "  qarnbook --book contacts.wab list --format json\n"
      "\nexit status: 0 success, 1 an operation failed, 2 a usage error\n");
}

// Needs only the table row: no book, registry or driver is opened, so help works before setup has
// been run.
void PrintCommandHelp(const Command& c) {
  std::printf("usage: qarnbook [--book FILE] %s%s\n\n%s\n", c.usage,
              c.formats ? " [--format table|json|csv]" : "", c.summary);
  // Tests for an empty string, not a null pointer, so a row without details must hold "".
  if (*c.details) std::printf("\n%s\n", c.details);
  std::printf("\nexample:\n  %s\n", c.example);
}

// Text for a manual page: backslashes and leading dots and quotes kept literal, '-' as a minus.
std::string Roff(const std::string& text) {
  std::string out;
  // Starts true because the first character of the text may land at the start of an output line.
  bool line_start = true;
  for (char c : text) {
    // roff takes a line that begins with a dot or a quote as a request and would drop the text.
    // The zero-width \& in front prevents that: ".vcf" becomes "\&.vcf".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Each source byte is escaped once, straight into the output, so an added backslash is never
    // escaped again: "--in" becomes "\-\-in" and "\/" becomes "\e/". Bytes of UTF-8 letters match
    // neither test and pass unchanged.
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    // Set after the character is written, so the mark applies to the one that follows the newline.
    line_start = c == '\n';
  }
  return out;
}

// The manual page, from the same table as --help.
void PrintManual() {
  // Here the roff escapes are typed by hand, since the text mixes markup with words and Roff would
  // escape the markup too. It is also a printf format, so a literal percent sign would need
  // doubling.
  std::printf(".TH QARNBOOK 1 \"\" \"qarnbook\" \"User Commands\"\n"
              ".SH NAME\nqarnbook \\- the command\\-line phone book over the qarn driver\n"
              ".SH SYNOPSIS\n.B qarnbook\n[\\fB\\-\\-book\\fR \\fIFILE\\fR] "
              "[\\fB\\-\\-registry\\fR \\fIFILE\\fR] [\\fB\\-\\-format\\fR "
              "\\fItable\\fR|\\fIjson\\fR|\\fIcsv\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
              ".SH DESCRIPTION\nqarnbook keeps contacts in an address book (a file ending in .wab), "
              "with nested folders, through the phone\\-book driver, as a host application does. "
              "Every command below also shows its help with \\fB\\-h\\fR or \\fB\\-\\-help\\fR.\n");
  // Plain words go through Roff. Unlike the same paragraph in PrintHelp it has no line breaks,
  // because the page is filled to the reader's width. The temporary string lives until printf
  // returns, which is what makes c_str usable here.
  std::printf(".PP\n%s\n", Roff(
      "PATH names a folder by its names from the root, '/' between levels (Friends/Climbing; "
      "'\\/' for a '/' inside a name); the root is / or empty. REF is #N, counting from 1 in the "
      "folder the command acts on (--from, else --in, else the root), or a record identifier as "
      "'list' prints it. FIELD is an engine keyword (NAME, SURNAME, E-MAIL(O), ...), any case.").c_str());
  std::printf(".SH COMMANDS\n");
  for (const Command& c : Commands()) {
    // Table texts pass through Roff and the markup around them does not; the --format suffix is
    // therefore escaped by hand. The summary gets its full stop here.
    std::printf(".TP\n.B %s%s\n%s.\n", Roff(c.usage).c_str(),
                c.formats ? " [\\-\\-format table|json|csv]" : "", Roff(c.summary).c_str());
    if (*c.details) std::printf("%s\n", Roff(c.details).c_str());
    // Between .nf and .fi the formatter does not refill lines, so the example stays as it would be
    // typed; .RS and .RE indent it under its command.
    std::printf(".RS\n.PP\nExample:\n.nf\n%s\n.fi\n.RE\n", Roff(c.example).c_str());
  }
  std::printf(".SH OPTIONS\n"
              ".TP\n.BI \\-\\-book \" FILE\"\nthe book (default $QARN_BOOK, else qarnbook.wab here)\n"
              ".TP\n.BI \\-\\-registry \" FILE\"\nthe registry file (default $QARN_REGISTRY, "
              "else $XDG_CONFIG_HOME/qarn/registry.reg)\n"
              ".TP\n.BI \\-\\-format \" FORMAT\"\ntable (default), json or csv, for folders, list, "
              "find, show, fields and count\n"
              ".TP\n.B \\-\\-version\nthe driver's version information\n"
              ".SH ENVIRONMENT\n.TP\n.B QARN_BOOK\nthe book when \\-\\-book is not given\n"
              ".TP\n.B QARN_REGISTRY\nthe registry file when \\-\\-registry is not given\n"
              ".TP\n.B QARN_DRIVER\nthe driver (default ../lib/libqarnoe.so beside the program)\n"
              ".SH EXIT STATUS\n0 success, 1 an operation failed, 2 a usage error.\n");
}

// For the shell completions: "commands", "options COMMAND", "fields" or "folders" (the
// folder paths of the book the global options name), one a line; nothing on any error.
int Complete(Context& ctx, const std::vector<std::string>& what) {
  // No topic is a misuse of the option and gives the usage status, without a message. A topic that
  // is not known prints nothing and still succeeds.
  if (what.empty()) return kExitUsage;
  if (what[0] == "commands") {
    for (const Command& c : Commands()) std::printf("%s\n", c.name);
  } else if (what[0] == "options" && what.size() > 1) {
    for (const Command& c : Commands()) {
      // A command that is not in the table matches no row, so the list is simply empty.
      if (what[1] != c.name) continue;
      for (const Option& o : c.options) std::printf("%s\n", o.name);
      // Run accepts these two outside the row's options, so they have to be added here; --format
      // only where the command takes it.
      if (c.formats) std::printf("--format\n");
      std::printf("--help\n");
    }
  } else if (what[0] == "fields") {
    // Walks the field numbers from 0 to kFieldCount - 1, so the keywords come out in the engine's
    // order.
    for (int n = 0; n < codec::kFieldCount; ++n) {
      std::printf("%s\n", std::string(codec::FieldKeyword(n)).c_str());
    }
  } else if (what[0] == "folders") {
    try {
      // Checked before the Book is built, as Run does before an ordinary command; if it throws,
      // the catch below leaves the list empty.
      CheckRegistryFile(ctx.registry);
      Book book(ctx);
      // Folders returns the whole list before the first line is printed, so a failure while it is
      // read leaves no partial list.
      for (const FolderInfo& f : book.Folders()) {
        // The root is left out, since it can be written as / or not at all.
        if (!f.root()) std::printf("%s\n", f.path.c_str());
      }
    } catch (const std::exception&) {
    }
  }
  return kExitOk;
}

// Serves --format before and after the command. The match is exact, so "JSON" or an empty value is
// a UsageError.
Format ParseFormat(const std::string& text) {
  if (text == "table") return Format::kTable;
  if (text == "json") return Format::kJson;
  if (text == "csv") return Format::kCsv;
  throw UsageError("--format takes table, json or csv, not '" + text + "'");
}

// An option as "--name value" or "--name=value"; true when argv[*i] was that option.
bool TakeOption(const std::vector<std::string>& argv, size_t* i, const std::string& name,
                bool takes_value, std::string* value) {
  // On success *i is left on the last word used, and the caller's loop steps past it. When the
  // option is not matched, *i and *value are untouched, so callers can try one name after another.
  const std::string& arg = argv[*i];
  if (arg == name) {
    // For a flag *value keeps whatever it held before; callers must not read it.
    if (!takes_value) return true;
    // The next word is taken as the value whatever it looks like, even one that starts with
    // dashes. Only the end of the line counts as a missing value.
    if (*i + 1 >= argv.size()) throw UsageError(name + " needs a value: see qarnbook --help");
    *value = argv[++*i];
    return true;
  }
  // The "=" is part of the prefix compared, so "--into=Work" is not taken for "--in". "--in="
  // gives an empty value, and a flag written with "=", such as "--yes=1", is not matched at all.
  if (takes_value && arg.rfind(name + "=", 0) == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// The candidates for DidYouMean when a command is mistyped. Words that Run handles before the
// table, such as help, are not among them.
std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const Command& c : Commands()) names.emplace_back(c.name);
  return names;
}

// Parses in three stages: global options, the command word, then the command's own arguments. The
// index i runs through all three and never goes back. Problems are thrown as UsageError, and no
// command function from the table runs until every word has been accepted.
int Run(const std::vector<std::string>& argv) {
  Context ctx;
  std::string book;
  std::string registry;
  bool book_given = false;
  bool registry_given = false;
  size_t i = 0;
  std::string value;
  // Stops at the first word that is not a global option, and that word becomes the command.
  // "--book a.wab list" leaves i on "list"; a --book after the command is looked up among the
  // command's own options instead.
  for (; i < argv.size(); ++i) {
    // A repeated option overwrites the earlier value, so the last one counts.
    if (TakeOption(argv, &i, "--book", true, &value)) {
      book = value;
      book_given = true;
    } else if (TakeOption(argv, &i, "--registry", true, &value)) {
      registry = value;
      registry_given = true;
    } else if (TakeOption(argv, &i, "--format", true, &value)) {
      ctx.format = ParseFormat(value);
      ctx.format_given = true;
    } else {
      break;
    }
  }
  if (registry_given) {
    // An empty name would fall back to another registry without a word.
    if (registry.empty()) throw UsageError("--registry needs a file name");
    // Put into the environment, not just into ctx, so that code in this process that reads
    // QARN_REGISTRY finds the same file. DefaultRegistryPath picks it up from there on the next
    // line, which is why the order matters.
    setenv("QARN_REGISTRY", AbsolutePath(registry).c_str(), 1);
  }
  ctx.registry = DefaultRegistryPath();
  if (!book_given) {
    const char* env = std::getenv("QARN_BOOK");
    // An empty QARN_BOOK counts as unset. The default name is relative, so it means the current
    // directory.
    book = env && *env ? env : "qarnbook.wab";
  }
  ctx.book = book;

  // Nothing but global options was given: the help is shown, but with the usage status, so a
  // script does not take it for success.
  if (i >= argv.size()) {
    PrintHelp();
    return kExitUsage;
  }
  // Moves i on to the first word after the command; the code below relies on that.
  const std::string& name = argv[i++];
  // These words are recognised only in the command's place. "help list" and "--help list" do the
  // same, and words after the command's name are ignored.
  if (name == "--help" || name == "-h" || name == "help") {
    if (i < argv.size()) {
      for (const Command& c : Commands()) {
        if (argv[i] == c.name) {
          PrintCommandHelp(c);
          return kExitOk;
        }
      }
      throw UsageError("there is no command '" + argv[i] + "'" + DidYouMean(argv[i], CommandNames()) +
                       ": see qarnbook --help");
    }
    PrintHelp();
    return kExitOk;
  }
  // Tested before the table, where it has no row. Global options have been applied by now, so they
  // may come in front of it.
  if (name == "--version") return CmdVersion(ctx, {});
  if (name == "--manual") {
    PrintManual();
    return kExitOk;
  }
  // Since the global options are already read, "--book a.wab --complete folders" lists the folders
  // of that book.
  if (name == "--complete") {
    return Complete(ctx, std::vector<std::string>(
                             argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()));
  }
  // Stays null when no row matches; otherwise it points into the static table and needs no owner.
  const Command* command = nullptr;
  for (const Command& c : Commands()) {
    if (name == c.name) command = &c;
  }
  if (command == nullptr) {
    // The dashes decide which names are suggested: "--bok" is compared with the global options,
    // "lst" with the commands.
    if (name.rfind("--", 0) == 0) {
      throw UsageError("unknown option '" + name + "'" +
                       DidYouMean(name, {"--book", "--registry", "--format", "--help", "--version"}) +
                       ": see qarnbook --help");
    }
    throw UsageError("there is no command '" + name + "'" + DidYouMean(name, CommandNames()) +
                     ": see qarnbook --help");
  }
  Args args;
  bool options_done = false;
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Only the first "--" is a separator. After it every word is positional, so "-- --draft"
    // passes "--draft" on as an argument, and a second "--" is one too.
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // Words shorter than three characters or without two leading dashes are positional: "-"
    // (standard input or output for import and export), "#1", or "-5". As "-h" is that short, it
    // has to be picked out inside this branch.
    if (options_done || arg.size() < 3 || arg.rfind("--", 0) != 0) {
      if (arg == "-h" && !options_done) {
        PrintCommandHelp(*command);
        return kExitOk;
      }
      args.positional.push_back(arg);
      continue;
    }
    // Help takes effect as soon as it is reached, before the argument count is checked, so "move
    // --help" works without a REF. A faulty option further left is still reported first.
    if (arg == "--help") {
      PrintCommandHelp(*command);
      return kExitOk;
    }
    // Accepted after the command as well as before it, and the later one overrides. A command
    // without formats is refused here at once; the same option given before the command is checked
    // after the loop, when format_given is set.
    if (TakeOption(argv, &i, "--format", true, &value)) {
      if (!command->formats) {
        throw UsageError("--format is for folders, list, find, show, fields and count, not " + name);
      }
      ctx.format = ParseFormat(value);
      continue;
    }
    bool known = false;
    for (const Option& o : command->options) {
      // TakeOption may move i past a separate value, so the first match has to end the search:
      // going on would compare the value with the remaining options.
      if (TakeOption(argv, &i, o.name, o.takes_value, &value)) {
        // Values are stored under the option's name with its dashes, and a repeated option keeps
        // the last one. Commands look them up by that same spelling.
        if (o.takes_value) args.values[o.name] = value;
        else args.flags.insert(o.name);
        known = true;
        break;
      }
    }
    // Reached by misspelled options and by flags given a value. --help and --format are added to
    // the candidates because the row does not list them.
    if (!known) {
      std::vector<std::string> options{"--help"};
      for (const Option& o : command->options) options.emplace_back(o.name);
      if (command->formats) options.emplace_back("--format");
      // The suggestion compares only the name: for "--srot=NAME" that is "--srot", since the value
      // would make every candidate look far away. Without "=" find returns npos and substr keeps
      // the whole word.
      const std::string option = arg.substr(0, arg.find('='));
      throw UsageError("'" + name + "' has no option '" + arg + "'" + DidYouMean(option, options) +
                       ": see qarnbook " + name + " --help");
    }
  }
  // Identifiers are shown on a terminal only with --ids, to save width; output to a pipe or file
  // gets them without asking.
  ctx.show_ids = args.Has("--ids") || !OutputIsTerminal();
  // The global loop could not check this, because the command was not known yet.
  if (ctx.format_given && !command->formats) {
    throw UsageError("--format is for folders, list, find, show, fields and count, not " + name);
  }
  // Done after all options are parsed, so their values are not mistaken for arguments. "rename
  // Friends" has one where min_args is 2, and the message repeats the usage line.
  if (args.positional.size() < command->min_args || args.positional.size() > command->max_args) {
    throw UsageError(std::string("usage: qarnbook ") + command->usage + " (see qarnbook " + name +
                     " --help)");
  }
  // Every command reads the registry (the driver loads the library it names): say why one
  // that another user could change is not used, before anything reads it as missing.
  CheckRegistryFile(ctx.registry);
  // Nothing is caught here: what the command throws goes straight to main.
  return command->run(ctx, args);
}

// `status`, unless what the command printed did not all reach standard output (a full disk,
// a file-size limit): then that is said, and the command fails. A reader that went away
// (EPIPE, as 'watch | head' ends) is no failure of ours.
int FlushOutput(int status) {
  // Cleared so that an old value is not reported. An earlier write may have failed and left only
  // the stream's error mark; the flush can then succeed without setting errno, and the message
  // falls back to "a write error".
  errno = 0;
  // Both tests are needed: fflush covers what is still buffered, ferror the writes that failed
  // while the command was running.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int err = errno;
  if (err == EPIPE) return status;
  std::fprintf(stderr, "qarnbook: the output could not be written in full: %s\n",
               err != 0 ? WriteErrorText(err).c_str() : "a write error");
  // A command that had already failed keeps its own status, so a usage error is not turned into an
  // operation failure.
  return status == kExitOk ? kExitFailure : status;
}

}  // namespace
}  // namespace qarnbook

// The one place where exceptions become messages and exit statuses. Messages go to standard error,
// which keeps them out of a redirected listing.
int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) then fails the write that meets it, with a message, instead
  // of ending the program in the middle of a command.
  signal(SIGXFSZ, SIG_IGN);
  // The terminal's charset, which text typed and shown is converted from and to.
  setlocale(LC_CTYPE, "");
  // Drops the program's name, so index 0 in Run is the first word the user typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // Run has finished before FlushOutput is entered, so the flush covers everything the command
    // printed. When Run throws, this call is skipped and a handler below sets the status.
    return qarnbook::FlushOutput(qarnbook::Run(args));
  } catch (const qarnbook::UsageError& e) {
    // The text can quote arguments as they were typed, such as an unknown command, so it goes
    // through Printable before it is shown.
    std::fprintf(stderr, "qarnbook: %s\n", qarnbook::Printable(e.what()).c_str());
    return qarnbook::kExitUsage;
  } catch (const qarnbook::Failure& e) {
    std::fprintf(stderr, "qarnbook: %s\n", qarnbook::Printable(e.what()).c_str());
    return qarnbook::kExitFailure;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler must stand before the general
    // one. The message is a fixed literal, which avoids building a string when memory is short.
    std::fprintf(stderr, "qarnbook: out of memory: close other programs and try again\n");
    return qarnbook::kExitFailure;
  } catch (const std::exception& e) {
    // Whatever the handlers above do not name ends up here, for instance an error from the
    // standard library.
    std::fprintf(stderr, "qarnbook: %s: please report this\n", e.what());
    return qarnbook::kExitFailure;
  }
}
