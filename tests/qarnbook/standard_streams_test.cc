// "-" for standard input and output through the built qarnbook: export - writes the contacts to
// a pipe (vCard 4.0, 3.0, CSV), import - reads them from one, the format told by the content.
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// Each test starts from a book of two contacts whose accents, comma and line break put a strain on
// every format's encoding and quoting. Export to "-" is first checked alone, contacts on standard
// output and the summary on standard error. Then Pipe joins an exporting and an importing process
// through the shell: the export reads the set-up book, the import fills a new book made for that
// format. Lookups in the new book therefore find only what came through the pipe.
class StandardStreams : public Qarnbook {
 protected:
  void SetUp() override {
    Qarnbook::SetUp();
    // The first element names its type so that the loop can deduce the element type; a bare braced
    // list such as the second gives nothing to deduce from.
    for (const std::vector<std::string>& add :
         {std::vector<std::string>{"add", "SURNAME=Zoë", "NAME=Lefèvre", "E-MAIL(O)=zoe@example.org",
                                   "NOTES=first line\nsecond line"},
          {"add", "SURNAME=Jean", "NAME=Martin, Jr.", "PHONE(STD)=+33 1 23 45 67 89"}}) {
      const Result r = Q(add);
      // A fatal failure in SetUp makes gtest leave out the test body, so a failed add does not
      // show up again as a puzzling export failure.
      ASSERT_EQ(r.status, 0) << r.all();
    }
  }

  // `from | to` through /bin/sh, both qarnbook command lines; the output of `to` and the
  // status of the last.
  Result Pipe(const std::vector<std::string>& from, const std::vector<std::string>& to,
              const std::string& book) {
    std::string line;
    for (const std::string& w : Global(from)) line += " " + ShellQuoted(w);
    // The exporter's standard error is dropped here, while the importer's joins its output at the
    // end. Callers thus find the import's messages in `out`, and the word "exported" cannot come
    // from the first process. An export that fails shows only through what the import then lacks,
    // since a pipeline's status is that of its last command.
    line = ShellQuoted(QARNBOOK_PROGRAM) + line + " 2>/dev/null | " + ShellQuoted(QARNBOOK_PROGRAM);
    for (const std::string& w : Global(to, book)) line += " " + ShellQuoted(w);
    return RunShell(line + " 2>&1");
  }
};

TEST_F(StandardStreams, ExportDashWritesTheContactsAndTheSummaryApart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> out;
  };
  // The same comma needs a different escape in each format: a backslash in a vCard, quotes around
  // the value in CSV. The line break in the notes stays a real one inside the CSV quotes.
  const Case cases[] = {
      {"vCard 4.0", {"export", "-"},
       {"BEGIN:VCARD\r\nVERSION:4.0\r\n", "FN:Zoë Lefèvre", "UID:urn:uuid:", "END:VCARD"}},
      {"vCard 3.0", {"export", "-", "--vcard3"}, {"VERSION:3.0\r\n", "FN:Jean Martin\\, Jr."}},
      // Outlook's column names by default, as for a file.
      {"CSV", {"export", "-", "--csv"},
       {"First Name,Middle Name,Last Name,", ",Folders\r\n", "\"Martin, Jr.\"",
        "\"first line\nsecond line\""}},
      {"CSV, keywords", {"export", "-", "--csv", "--columns", "keywords"},
       {"SURNAME", "\"Martin, Jr.\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Q(c.args);
    EXPECT_EQ(r.status, 0) << r.all();
    for (const std::string& f : c.out) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.out;
    // The summary must stay out of standard output, or the next program in a pipe would read it as
    // contact data.
    EXPECT_EQ(r.out.find("exported"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("exported 2 contact(s) from / to standard output"), std::string::npos) << r.err;
  }
  // Options that contradict the target or each other end with status 2 and a message naming the
  // option. The last step has no format option: the .csv ending alone picks CSV.
  RunSteps({
      {"CSV into a vCard file", {"export", dir_.File("out.vcf"), "--csv"}, 2, {"--csv"}},
      {"both versions and CSV", {"export", "-", "--csv", "--vcard3"}, 2, {"--vcard3"}},
      {"CSV columns of a vCard", {"export", "-", "--columns", "keywords"}, 2, {"--columns"}},
      {"a file is still a file", {"export", dir_.File("out.csv")}, 0, {"exported 2 contact(s)"}},
  });
  // The quotes prove the file is CSV; a vCard would hold the name as Martin\, Jr. without them.
  EXPECT_NE(ReadFile(dir_.File("out.csv")).find("\"Martin, Jr.\""), std::string::npos);
}

// Folders go through a pipe as through a file: group cards or the Folders column out, the
// folders made again in.
TEST_F(StandardStreams, AnExportThroughAPipeCarriesTheFoldersIntoTheImport) {
  // Parents come before children. Copying #1 leaves Zoë in the root and in Friends/Climbing, while
  // Martin is in the root only, which the last check of the loop relies on.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"mkdir", "Friends"},
        {"mkdir", "Friends/Climbing"},
        {"copy", "#1", "--from", "/", "--to", "Friends/Climbing"}}) {
    const Result r = Q(step);
    ASSERT_EQ(r.status, 0) << r.all();
  }
  const std::vector<std::vector<std::string>> formats = {
      {}, {"--vcard3"}, {"--csv"}, {"--csv", "--columns", "keywords"}};
  for (size_t i = 0; i < formats.size(); ++i) {
    // The last option makes the label, so the two CSV cases read "--csv" and "keywords" and can be
    // told apart.
    SCOPED_TRACE(formats[i].empty() ? "vCard 4.0" : formats[i].back());
    const std::string book = dir_.File("folders" + std::to_string(i) + ".wab");
    ASSERT_EQ(Q({"create", book}, book).status, 0);
    std::vector<std::string> from{"export", "-"};
    from.insert(from.end(), formats[i].begin(), formats[i].end());
    const Result piped = Pipe(from, {"import", "-"}, book);
    EXPECT_EQ(piped.status, 0) << piped.all();
    // Zoë is in two folders but counts as one contact: 2 of 2, not 3.
    EXPECT_NE(piped.out.find("imported 2 of 2 contact(s) from standard input"), std::string::npos)
        << piped.out;
    EXPECT_NE(piped.out.find("membership(s)"), std::string::npos) << piped.out;
    const Result listed = Q({"list", "Friends/Climbing", "--format", "json"}, book);
    EXPECT_EQ(listed.status, 0) << listed.all();
    EXPECT_NE(listed.out.find("zoe@example.org"), std::string::npos) << listed.out;
    // An import that put everybody in every folder would pass the check for Zoë; this one catches
    // it.
    EXPECT_EQ(listed.out.find("Martin"), std::string::npos) << listed.out;
  }
}

TEST_F(StandardStreams, ImportDashReadsAPipeOrARedirectTheFormatFromTheContent) {
  const std::vector<std::vector<std::string>> formats = {{}, {"--vcard3"}, {"--csv"}};
  for (size_t i = 0; i < formats.size(); ++i) {
    const std::vector<std::string>& format = formats[i];
    SCOPED_TRACE(format.empty() ? "vCard 4.0" : format[0]);
    const std::string book = dir_.File("copy" + std::to_string(i) + ".wab");
    ASSERT_EQ(Q({"create", book}, book).status, 0);
    std::vector<std::string> from{"export", "-"};
    from.insert(from.end(), format.begin(), format.end());
    const Result piped = Pipe(from, {"import", "-"}, book);
    EXPECT_EQ(piped.status, 0) << piped.all();
    EXPECT_NE(piped.out.find("imported 2 of 2"), std::string::npos) << piped.out;
    // The search word has neither the capital nor the accent of "Lefèvre". In the JSON output the
    // line break of the notes is the two characters \n, hence the doubled backslash.
    const Result found = Q({"find", "lefevre", "--format", "json"}, book);
    EXPECT_NE(found.out.find("\"NOTES\": \"first line\\nsecond line\""), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("\"E-MAIL(O)\": \"zoe@example.org\""), std::string::npos) << found.out;
    EXPECT_NE(Q({"find", "Martin, Jr."}, book).out.find("+33 1 23 45 67 89"), std::string::npos);
  }
  // Standard input redirected from a file, with a name that tells nothing of its format.
  const std::string saved = dir_.File("contacts.txt");
  // Only `out` is saved; with the summary from standard error in it, the file would no longer be
  // plain CSV.
  WriteFile(saved, Q({"export", "-", "--csv"}).out);
  const std::string book = dir_.File("redirected.wab");
  ASSERT_EQ(Q({"create", book}, book).status, 0);
  SpawnOptions options;
  options.stdin_path = saved;
  const Result redirected = RunQarnbook(Global({"import", "-"}, book), options);
  EXPECT_EQ(redirected.status, 0) << redirected.all();
  EXPECT_NE(redirected.out.find("imported 2 of 2"), std::string::npos) << redirected.all();
  // Nothing on standard input is no contact file.
  const Result empty = Q({"import", "-"}, book);
  // Unreadable input gives status 1, unlike the 2 for a command line that contradicts itself.
  EXPECT_EQ(empty.status, 1) << empty.all();
  EXPECT_NE(empty.err.find("neither a vCard nor a CSV"), std::string::npos) << empty.all();
}

}  // namespace
}  // namespace qarnbook_test
