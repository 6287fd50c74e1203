// `korvo clean` delivering its results: the archive file of the run directory,
// the results-service request, the log-archive uploads and the report e-mail,
// against loopback fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test_support::FakeHttpService;
using korvo::test_support::FakeReply;
using korvo::test_support::korvo_env;
using korvo::test_support::read_file;
using korvo::test_support::run_korvo;
using korvo::test_support::run_program;
using korvo::test_support::TempDir;
using CleanRun = korvo::test_support::KorvoRun;
using ::testing::HasSubstr;
using ::testing::Not;

// Lists a ZIP archive with an independent reader that checks every CRC:
// "name method" lines, then "OK" when every entry reads back intact.
std::string python_listing(const fs::path& zip) {
  // The path travels as sys.argv[1], so no character in it needs quoting inside the script. Each
  // entry prints its ZIP method number: 0 for stored, 8 for deflated. testzip() returns the first
  // damaged name, or None when there is none.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename, i.compress_type)\n"
      "print('OK' if z.testzip() is None else 'BAD')\n";
  // Standard error is joined to the listing, so a Python traceback over an unreadable archive
  // turns up in the text that a failed check prints.
  auto r = run_program({"/usr/bin/python3", "-c", script, zip.string()}, {}, {},
                       std::chrono::seconds(60));
  return r.out + r.err;
}

std::set<std::string> files_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// A missing directory yields an empty list, because the directory iterator would throw on it. A
// run that wrote no archive then fails a count check instead of ending the test with an exception.
std::vector<fs::path> zips_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".zip") out.push_back(e.path());
  return out;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    env["KORVO_PLUGIN_PATH"] = KORVO_PLUGIN_DIR;
    env["PURGO_DEMO_STATE"] = (dir / "state").string();
    env["USER"] = "tester";
  }

  // Puts `extra` after the fixed arguments and runs with `env` as it stands at the call, so a test
  // must set its variables first. `runs` goes both to the program and to run_korvo, and the two
  // must stay the same directory.
  CleanRun clean(const std::vector<std::string>& extra) {
    const fs::path runs = dir / "runs";
    std::vector<std::string> argv = {
        KORVO_BIN,  "clean",         "--testbed-file", testbed,         "--clean-file",
        clean_file, "--runinfo-dir", runs.string(),    "--archive-dir", archive.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_korvo(argv, env, dir, runs);
  }

  // Members are initialised in the order they are declared: `dir` reads `tmp`, while `archive` and
  // `env` read `dir`. Moving one above what it reads would use it before it is built.
  TempDir tmp{"korvo_delivery_e2e."};
  const fs::path dir = tmp.path();
  const fs::path archive = dir / "archive";
  std::map<std::string, std::string> env = korvo_env(dir);
  const std::string testbed = std::string(EXAMPLES_DIR) + "/testbed.yaml";
  const std::string clean_file = std::string(EXAMPLES_DIR) + "/clean.yaml";
};

TEST_F(Delivery, ArchiveFileHoldsEveryFileOfTheRunDeflated) {
  for (bool subdir : {true, false}) {
    // Both rounds share one fixture, so the first round's archive has to go or the count of one
    // below would fail.
    fs::remove_all(archive);
    std::vector<std::string> extra = {"--no-mail"};
    if (!subdir) extra.push_back("--no-archive-subdir");
    const CleanRun r = clean(extra);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto zips = zips_under(archive);
    ASSERT_EQ(zips.size(), 1u);
    const fs::path zip = zips[0];
    // With a subfolder the file is archive/<folder>/<zip>, whose grandparent is `archive`. Without
    // one it is archive/<zip>, whose grandparent is the test directory, so the comparison gives
    // false, just as `subdir` is.
    EXPECT_EQ(zip.parent_path().parent_path() == archive, subdir) << zip;
    EXPECT_THAT(zip.filename().string(), ::testing::StartsWith("Purgo_"));
    const std::string listing = python_listing(zip);
    // The leading newline demands at least one entry line before OK; the listing of an empty
    // archive would be just "OK" and fail.
    EXPECT_THAT(listing, HasSubstr("\nOK\n")) << listing;
    for (const std::string& f : files_of(r.run)) EXPECT_THAT(listing, HasSubstr(f + " 8\n"));
    EXPECT_THAT(r.log, Not(HasSubstr("Failed to create archive file")));
    EXPECT_THAT(r.log, HasSubstr("Log-archive uploads skipped: KORVO_LODEX_URL and "
                                 "KORVO_PANDOR_URL are not both set."));
  }
}

TEST_F(Delivery, ResultsServiceGetsOneRequestWithTheRunAndNeverTheToken) {
  const std::string token = "Tok3n-e2e-secret";
  {
    // Two refusals and then a success make the run try three times, so the request with index 2 is
    // the one that was accepted.
    FakeHttpService service({FakeReply{500, "busy"}, FakeReply{500, "busy"},
                             FakeReply{200, R"({"log_viewer_link": "http://view/42"})"}});
    // The token is passed inside double quotes, while the header is expected without them: the
    // surrounding quotes are stripped before it is sent.
    const CleanRun r = clean({"--no-mail", "--result-postback-url", service.url("/results"),
                              "--result-postback-token", "\"" + token + "\"", "--result-id", "42",
                              "--related-id", "7"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].header("Authorization"), token);
    // ElementsAre fixes both order and number of the parts. It is an ASSERT because parts[3] is
    // read next and must be the archive.
    ASSERT_THAT(reqs[2].part_names(),
                ::testing::ElementsAre("result_id", "related_id", "time_stamp", "archive"));
    EXPECT_EQ(reqs[2].parts[3].filename, "archive");
    const fs::path stored = dir / "stored.zip";
    korvo::test_support::write_file(stored, reqs[2].parts[3].content);
    const std::string listing = python_listing(stored);
    // The posted archive holds its log stored, method 0, unlike the file in the archive directory,
    // whose entries are deflated, method 8.
    EXPECT_THAT(listing, HasSubstr("Purgo.log 0\n"));
    EXPECT_THAT(listing, HasSubstr("\nOK\n"));
    EXPECT_EQ(
        r.log.find("Quenta upload attempt 1 : non-OK response 500 : busy") != std::string::npos &&
            r.log.find("Quenta upload attempt 2 : non-OK response 500 : busy") != std::string::npos,
        true)
        << r.log;
    EXPECT_THAT(r.log, HasSubstr("Quenta upload succeeded for result 42.  Log viewer link : "
                                 "http://view/42"));
    EXPECT_THAT(r.out, Not(HasSubstr(token)));
    // The whole run directory is searched, not just the log, since the token came in on the
    // command line and could be written out wherever arguments are recorded.
    for (const auto& e : fs::recursive_directory_iterator(r.run)) {
      if (e.is_regular_file()) {
        EXPECT_THAT(read_file(e.path()), Not(HasSubstr(token))) << e.path();
      }
    }
    for (const fs::path& zip : zips_under(archive))
      EXPECT_THAT(read_file(zip), Not(HasSubstr(token)));
  }
  {
    // The one scripted reply has to serve all three attempts. When the last of them fails too, the
    // run ends with 1, although the clean itself is the same as above.
    FakeHttpService service({FakeReply{503, "down"}});
    const CleanRun r = clean({"--no-mail", "--result-postback-url", service.url(),
                              "--result-postback-token", token, "--result-id", "42"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_THAT(r.log, HasSubstr("Quenta results upload failed."));
  }
}

// The token comes from the environment, which no other user can read, when
// the option gives none; the option wins when both do. The token is known to
// the run as a secret: in any form, no text of the run shows it.
TEST_F(Delivery, ResultsServiceTokenFromTheEnvironmentUnlessTheOptionGivesOne) {
  // Two different values, so the header received tells which source the token came from.
  const std::string from_entry = "EnvTok3n-e2e-secret", from_option = "OptTok3n-e2e-secret";
  struct Case {
    const char* what;
    std::optional<std::string> entry;
    bool option;
    std::optional<std::string> sent;  // the Authorization header; none: no request
  };
  // The first case loses its quotes on the way to the header. In the last, an empty entry counts
  // as no token: no request goes out even though the URL and the result id are given, and the run
  // still ends with 0.
  const Case cases[] = {
      {"entry alone, quoted", "\"" + from_entry + "\"", false, from_entry},
      {"entry and option", from_entry, true, from_option},
      {"empty entry", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(archive);
    if (c.entry)
      env["KORVO_RESULT_POSTBACK_TOKEN"] = *c.entry;
    else
      env.erase("KORVO_RESULT_POSTBACK_TOKEN");
    FakeHttpService service({FakeReply{200, "{}"}});
    std::vector<std::string> extra = {"--no-mail", "--result-postback-url", service.url("/results"),
                                      "--result-id", "42"};
    if (c.option) extra.insert(extra.end(), {"--result-postback-token", from_option});
    const CleanRun r = clean(extra);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(reqs[0].header("Authorization"), *c.sent);
    }
    // Pairs each text with the place it came from, so a failure names the file that shows a token.
    std::vector<std::pair<std::string, std::string>> texts = {{"screen", r.out}};
    for (const auto& e : fs::recursive_directory_iterator(r.run))
      if (e.is_regular_file()) texts.emplace_back(e.path().string(), read_file(e.path()));
    for (const fs::path& zip : zips_under(archive)) texts.emplace_back(zip, read_file(zip));
    // Guards the search below against passing on next to nothing: the screen alone is one text, so
    // more than three means files were really found and read.
    ASSERT_GT(texts.size(), 3u);
    // The variable's name must be in env.txt, which shows that the environment was recorded and
    // that only the value was held back.
    EXPECT_THAT(read_file(r.run / "env.txt"), HasSubstr("KORVO_RESULT_POSTBACK_TOKEN"));
    for (const auto& [where, text] : texts)
      for (const std::string& token : {from_entry, from_option})
        EXPECT_THAT(text, Not(HasSubstr(token))) << where;
  }
}

TEST_F(Delivery, ReportMailCarriesTheRowsAndBothLinksPandorFirst) {
  FakeHttpService lodex({FakeReply{200, R"({"log_viewer_link": "http://lodex/run"})"}});
  FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://pandor/run"})"}});
  env["KORVO_LODEX_URL"] = lodex.url();
  env["KORVO_PANDOR_URL"] = pandor.url();
  korvo::test_support::SmtpSink sink;
  env["KORVO_SMTP_URL"] = sink.url();
  const CleanRun r = clean({});
  // The sink must be joined before its data is read, so that the whole message has been received.
  sink.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(lodex.requests().size(), 1u);
  EXPECT_EQ(pandor.requests().size(), 1u);
  const std::string& d = sink.data;
  EXPECT_THAT(d, HasSubstr("Subject: korvo Report\r\n"));
  // Counts header lines, not mere occurrences: a name counts at the very start of the data, where
  // rfind(h, 0) == 0 means "starts with", or right after a CRLF. "Reply-To: " would therefore not
  // count as "To: ".
  for (const char* h : {"From: ", "To: ", "Subject: "}) {
    std::size_t n = d.rfind(h, 0) == 0;
    for (auto at = d.find(std::string("\r\n") + h); at != std::string::npos;
         at = d.find(std::string("\r\n") + h, at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << h;
  }
  // A device row is a dot, the name, one or more dots, a space and a word in capitals at the
  // line's end; ".R1.... PASSED" would match.
  for (const char* device : {"R1", "R2", "R3", "R4"})
    EXPECT_THAT(d, ::testing::ContainsRegex(std::string("\\.") + device + "\\.+ [A-Z]+\r\n"));
  const auto p = d.find("http://pandor/run"), l = d.find("http://lodex/run");
  // Both links must be found before they are compared: npos is the largest value, so a missing
  // second link would otherwise pass as coming later.
  ASSERT_NE(p, std::string::npos);
  ASSERT_NE(l, std::string::npos);
  EXPECT_LT(p, l);
}

}  // namespace
