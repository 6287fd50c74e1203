// Results delivery of the run driver: archives, uploads, task reports, report mail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/banner.h"
#include "platform/log/log.h"
#include "platform/norvale/uploadlodex.h"
#include "platform/process/signals.h"
#include "platform/results/result.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace korvo::purgo::purgo_driver {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpService;
using test_support::FakeReply;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Entry names of an archive, in order; libzip checks every CRC as it reads.
std::vector<std::string> entry_names(const std::string& bytes, bool* all_stored = nullptr,
                                     bool* all_deflated = nullptr) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  zip_error_fini(&err);
  EXPECT_NE(za, nullptr);
  std::vector<std::string> names;
  if (!za) {
    zip_source_free(src);
    return names;
  }
  if (all_stored) *all_stored = true;
  if (all_deflated) *all_deflated = true;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    names.push_back(st.name);
    if (names.back().back() == '/') continue;
    if (all_stored && st.comp_method != ZIP_CM_STORE) *all_stored = false;
    if (all_deflated && st.comp_method != ZIP_CM_DEFLATE) *all_deflated = false;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    char buf[4096];
    while (zip_fread(f, buf, sizeof buf) > 0) {
    }
    zip_fclose(f);
  }
  zip_discard(za);
  return names;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_argv() = {"/usr/local/bin/purgo"};
    run = root.path() / "Purgo_run";
    fs::create_directories(run);
    m = std::make_unique<PurgoMain>();
    m->runinfo_dir = run.string();
    m->archive_dir = (root.path() / "archive").string();
    m->delivery.sleep = [this](std::chrono::seconds s) { sleeps.push_back(s); };
  }

  // The one archive file under the archive directory.
  fs::path only_archive() {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(root.path() / "archive"))
      if (e.is_regular_file()) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  TempDir root;
  fs::path run;
  std::unique_ptr<PurgoMain> m;
  std::vector<std::chrono::seconds> sleeps;
};

// ---------------------------------------------------------------------------
// Archives

void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);  // the socket file stays
}

TEST_F(DeliveryTest, ArchivesHoldTheTreeAndLeaveOutWhatCannotOrMustNotTravel) {
  TempDir outside;
  test_support::write_file(outside.path() / "secret", "outside");
  test_support::write_file(run / "a.log", "task log");
  fs::create_directories(run / "sub" / "deeper");
  fs::create_directories(run / "empty");
  test_support::write_file(run / "sub" / "b.log", "b");
  test_support::write_file(run / "sub" / "deeper" / "c.log", "c");
  make_socket(run / "sock");
  ASSERT_EQ(::mkfifo((run / "fifo").c_str(), 0600), 0);
  fs::create_symlink(run / "a.log", run / "link_in");
  fs::create_symlink(outside.path() / "secret", run / "link_out");
  fs::create_symlink(run / "missing", run / "dangling");
  fs::create_symlink(run / "sub", run / "link_dir");

  log::CaptureLogs logs(log::WARNING);
  const auto path = m->generate_archive_file();
  ASSERT_TRUE(path.has_value());
  bool deflated = false;
  const auto file_names = entry_names(test_support::read_file(*path), nullptr, &deflated);
  EXPECT_TRUE(deflated);
  EXPECT_EQ(as_set(file_names),
            (std::set<std::string>{"empty/", "link_dir/", "sub/", "sub/deeper/", "a.log", "link_in",
                                   "sub/b.log", "sub/deeper/c.log"}));
  // A directory names its subdirectories (sorted) before its files, and its
  // files before anything below it.
  auto pos = [&](const std::string& n) {
    return std::find(file_names.begin(), file_names.end(), n) - file_names.begin();
  };
  EXPECT_LT(pos("empty/"), pos("link_dir/"));
  EXPECT_LT(pos("link_dir/"), pos("sub/"));
  EXPECT_LT(pos("sub/"), pos("a.log"));
  EXPECT_LT(pos("link_in"), pos("sub/deeper/"));
  EXPECT_LT(pos("sub/b.log"), pos("sub/deeper/c.log"));

  bool stored = false;
  const auto memory = m->get_results_zipfile_content();
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(as_set(entry_names(*memory, &stored)),
            (std::set<std::string>{"a.log", "link_in", "sub/b.log", "sub/deeper/c.log"}));
  EXPECT_TRUE(stored);

  // One warning per link left out, in each archive; the target never named.
  const auto messages = logs.messages();
  EXPECT_EQ(messages.size(), 4u);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& s) { return s.find("dangling") != s.npos; }),
            2);
  for (const auto& s : messages) EXPECT_THAT(s, Not(HasSubstr("secret")));
}

TEST_F(DeliveryTest, ArchiveFilePlacementAndWhenNoneIsMade) {
  test_support::write_file(run / "Purgo.log", "x");
  {
    const auto path = m->generate_archive_file();
    ASSERT_TRUE(path.has_value());
    const fs::path p(*path);
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.parent_path().parent_path(), root.path() / "archive");
    EXPECT_EQ(p.parent_path().filename().string().size(), 5u);  // yy-mm
    EXPECT_EQ(p.filename().string().rfind("Purgo_", 0), 0u);
    EXPECT_EQ(p.extension(), ".zip");
    fs::remove_all(root.path() / "archive");
  }
  m->no_archive_subdir = true;
  {
    const auto path = m->generate_archive_file();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::path(*path).parent_path(), root.path() / "archive");
  }

  log::CaptureLogs logs(log::DEBUG);
  struct Case {
    bool no_logdir;
    std::optional<std::string> runinfo, archive;
    bool memory_none;
  };
  const std::string r = run.string(), a = (root.path() / "archive2").string();
  for (const Case& c : std::vector<Case>{{true, r, a, true},
                                         {false, std::nullopt, a, true},
                                         {false, "", a, true},
                                         {false, r, std::nullopt, false},
                                         {false, r, "", false}}) {
    m->no_logdir = c.no_logdir;
    m->runinfo_dir = c.runinfo;
    m->archive_dir = c.archive;
    EXPECT_FALSE(m->generate_archive_file().has_value());
    EXPECT_EQ(m->get_results_zipfile_content().has_value(), !c.memory_none);
  }
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_FALSE(fs::exists(a));
}

// A signal while the archive is written stops it with nothing left behind;
// the run then has no archive, and its log and its mail say so and why, also
// when no log-archive service would have shown it by a missing link.
TEST_F(DeliveryTest, AStopWhileTheArchiveIsWrittenIsSaidInTheLogAndTheMail) {
  test_support::write_file(run / "Purgo.log", "x");
  const std::string said =
      "The results archive was not written: the run was stopped while it was written "
      "(KeyboardInterrupt).";
  {
    const process::signals::Route route({SIGINT}, [](int) { throw KeyboardInterrupt(); });
    log::CaptureLogs logs(log::WARNING);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_THROW(m->generate_archive_file(), KeyboardInterrupt);
    EXPECT_THAT(logs.messages(), ElementsAre(said));
  }
  for (const auto& e : fs::recursive_directory_iterator(root.path() / "archive"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  m->no_upload = true;
  EXPECT_THAT(m->detailed_clean_email_report("stopped").second, HasSubstr(said));

  // Written after all by a later step, the archive is no longer said to be missing.
  ASSERT_TRUE(m->generate_archive_file().has_value());
  EXPECT_THAT(m->detailed_clean_email_report("stopped").second, Not(HasSubstr(said)));
}

TEST_F(DeliveryTest, ArchiveFolderAndFileAreNeverOpenToOthersWhateverTheUmask) {
  test_support::write_file(run / "testbed.static.yaml", "password: x");
  const mode_t old = ::umask(0);
  const auto path = m->generate_archive_file();
  ::umask(old);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::status(*path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& folder : {fs::path(*path).parent_path(), root.path() / "archive"})
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none)
        << folder;
}

// A folder the archive would go into that another user could change is
// refused before anything is made there, with an ERROR naming it and why; a
// folder a team shares (2775) is accepted.
TEST_F(DeliveryTest, ArchiveFoldersOthersCouldChangeAreRefused) {
  test_support::write_file(run / "Purgo.log", "x");
  const fs::path archive = root.path() / "archive";
  const fs::path own = root.path() / "own";
  const bool other_user = test_support::can_act_as_other_user();
  struct Case {
    std::string what;
    bool subdir;
    std::function<void(const fs::path& folder)> prepare;  // the folder written into
    std::string error;                                    // empty: accepted
    bool fresh = false;  // prepared before the first archive, which it refuses
  };
  const auto chmod_to = [](mode_t mode) {
    return [mode](const fs::path& f) { ::chmod(f.c_str(), mode); };
  };
  const auto link_to_own = [&](const fs::path& f) {
    fs::remove_all(f);
    fs::create_directories(own);
    fs::create_directory_symlink(own, f);
  };
  const auto to_other_user = [](const fs::path& f) {
    EXPECT_EQ(::chown(f.c_str(), test_support::OTHER_UID, test_support::OTHER_GID), 0);
  };
  const std::vector<Case> cases = {
      {"month folder writable by all", true, chmod_to(0777),
       "archive folder '{}' is writable by others (mode 0777) and not sticky"},
      {"month folder writable by its group", true, chmod_to(0775), ""},
      {"team archive folder (2775)", false, chmod_to(02775), ""},
      {"team archive folder (2775) with its month folder", true, chmod_to(02775), ""},
      {"archive folder writable by all", false, chmod_to(0777), "(mode 0777)"},
      {"sticky month folder", true, chmod_to(01777), ""},
      // The user's own link stands for the folder it leads to.
      {"month folder our link", true, link_to_own, ""},
      {"archive folder our link", false, link_to_own, ""},
      {"month folder of another user", true, to_other_user,
       "archive folder '{}' belongs to another user"},
      // The month folder is never made in an archive folder that is refused.
      {"archive folder writable by all, no month folder yet", true, chmod_to(0777),
       "archive folder '{}' is writable by others", true},
      {"archive folder of another user, no month folder yet", true, to_other_user,
       "archive folder '{}' belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.find("another user") != std::string::npos && !other_user) continue;
    fs::remove_all(archive);
    fs::remove_all(own);
    m->no_archive_subdir = !c.subdir;
    fs::path folder;
    if (c.fresh) {
      fs::create_directories(archive);
      folder = archive;
    } else {
      ASSERT_TRUE(m->generate_archive_file().has_value());  // makes the folders
      folder = c.subdir ? only_archive().parent_path() : archive;
      fs::remove(only_archive());
    }
    c.prepare(folder);
    log::CaptureLogs logs(log::INFO);
    const auto path = m->generate_archive_file();
    EXPECT_EQ(path.has_value(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(logs.messages().empty());
      continue;
    }
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::ERROR);
    EXPECT_THAT(logs.messages()[0], HasSubstr("Failed to create archive file: "));
    std::string error = c.error;
    if (const auto at = error.find("{}"); at != std::string::npos)
      error.replace(at, 2, folder.string());
    EXPECT_THAT(logs.messages()[0], HasSubstr(error));
    for (const fs::path& f : {folder, own}) EXPECT_TRUE(!fs::exists(f) || fs::is_empty(f)) << f;
  }
}

// The uploads send the file that was written, even when another has taken
// its name since.
TEST_F(DeliveryTest, LogArchiveUploadsSendTheFileWrittenNotWhatTheNameNowHolds) {
  test_support::write_file(run / "Purgo.log", "x");
  FakeHttpService lodex({FakeReply{200, R"({"log_viewer_link": "http://l/1"})"}});
  ScopedEnv url(norvale::uploadlodex::URL_VARIABLE, lodex.url());
  m->no_upload_pandor = true;
  m->ensure_archive_name();
  ASSERT_TRUE(m->archive_name.has_value());
  const std::string written = test_support::read_file(*m->archive_name);
  const std::string planted = *m->archive_name + ".planted";
  test_support::write_file(planted, "planted bytes");
  fs::rename(planted, *m->archive_name);
  m->upload_results();
  const auto reqs = lodex.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].parts.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].filename, fs::path(*m->archive_name).filename().string());
  EXPECT_EQ(reqs[0].parts[0].content, written);
}

TEST_F(DeliveryTest, EmptyAndMissingRunDirectories) {
  m->no_archive_subdir = true;
  const auto path = m->generate_archive_file();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(entry_names(test_support::read_file(*path)).empty());
  EXPECT_TRUE(entry_names(*m->get_results_zipfile_content()).empty());

  fs::remove_all(run);
  log::CaptureLogs logs(log::INFO);
  EXPECT_FALSE(m->generate_archive_file().has_value());
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_THAT(logs.messages()[0], HasSubstr("Failed to create archive file: "));
  const auto memory = m->get_results_zipfile_content();
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(entry_names(*memory).empty());
}

// While it lives, this thread reads files as an ordinary user would: root
// loses the capabilities that let it read past a file's mode. `held` tells
// whether they are gone (always, when the process is not root).
class WithoutFileReadOverride {
 public:
  WithoutFileReadOverride() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      held = true;
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held = ::syscall(SYS_capset, &header_, reduced) != 0;
    restore_ = !held;
  }
  ~WithoutFileReadOverride() {
    if (restore_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileReadOverride(const WithoutFileReadOverride&) = delete;
  WithoutFileReadOverride& operator=(const WithoutFileReadOverride&) = delete;

  bool held = false;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool restore_ = false;
};

TEST_F(DeliveryTest, UnreadableFileFailsTheMemoryArchiveAndIsLoggedForTheFile) {
  test_support::write_file(run / "Purgo.log", "x");
  test_support::write_file(run / "locked", "x");
  ::chmod((run / "locked").c_str(), 0);
  const WithoutFileReadOverride reader;
  if (reader.held) GTEST_SKIP() << "root cannot give up reading every file here";

  try {
    m->get_results_zipfile_content();
    ADD_FAILURE() << "the in-memory archive read the unreadable file";
  } catch (const PermissionError& e) {
    EXPECT_THAT(e.what(), HasSubstr((run / "locked").string()));
  }
  log::CaptureLogs logs(log::INFO);
  EXPECT_FALSE(m->generate_archive_file().has_value());
  EXPECT_THAT(logs.messages(), ElementsAre(AllOf(HasSubstr("Failed to create archive file: "),
                                                 HasSubstr((run / "locked").string()))));
  // No archive, not even a partial one, is left behind.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root.path() / "archive", ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();
}

// ---------------------------------------------------------------------------
// Results-service upload

TEST_F(DeliveryTest, WithoutTokenTheArchiveIsMadeAndNothingIsSent) {
  FakeHttpService service;
  test_support::write_file(run / "Purgo.log", "x");
  m->options.set("result_postback_url", service.url());
  log::CaptureLogs logs(log::DEBUG);
  m->upload_results_to_quenta_if_required();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(logs.messages().empty());
  ASSERT_TRUE(m->archive_name.has_value());
  EXPECT_TRUE(fs::exists(*m->archive_name));
  const std::string kept = *m->archive_name;
  m->upload_results_to_quenta_if_required();
  EXPECT_EQ(*m->archive_name, kept);  // made once, then reused
}

TEST_F(DeliveryTest, ResultsRequestCarriesTheFieldsInOrderThenTheArchive) {
  FakeHttpService service({FakeReply{200, "{}"}});
  test_support::write_file(run / "Purgo.log", "the log");
  m->result_id = "42";
  m->options.set("related_id", "7");
  m->options.set("result_postback_url", service.url("/results"));
  m->options.set("result_postback_token", "\"Token abc\"");
  log::CaptureLogs logs(log::DEBUG);
  m->upload_results_to_quenta_if_required();
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Token abc");
  ASSERT_THAT(reqs[0].part_names(),
              ElementsAre("result_id", "related_id", "time_stamp", "archive"));
  EXPECT_EQ(reqs[0].parts[0].content, "42");
  EXPECT_EQ(reqs[0].parts[3].filename, "archive");
  EXPECT_THAT(entry_names(reqs[0].parts[3].content), ElementsAre("Purgo.log"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("abc")));
  EXPECT_THAT(logs.messages(), ::testing::Contains(HasSubstr("auth_header = {'Authorization': ")));
  EXPECT_EQ(logs.messages().back(), "Quenta upload succeeded for result 42.");

  // Without a related id or a run directory, those parts are not sent.
  m->options.set("related_id", Value());
  m->no_logdir = true;
  m->upload_results_to_quenta_if_required();
  reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].part_names(), ElementsAre("result_id", "time_stamp"));
}

TEST_F(DeliveryTest, ResultsUploadAttemptsWarningsAndOutcome) {
  struct Case {
    std::vector<FakeReply> replies;
    bool with_url;
    std::vector<std::string> warnings;  // prefixes
    std::string success;                // "" when all attempts fail
  };
  const auto link = R"({"log_viewer_link": "http://view/42"})";
  const std::vector<Case> cases = {
      {{{500, "e1"}, {500, "e2"}, {200, link}},
       true,
       {"Quenta upload attempt 1 : non-OK response 500 : e1",
        "Quenta upload attempt 2 : non-OK response 500 : e2"},
       "Quenta upload succeeded for result 42.  Log viewer link : http://view/42"},
      {{{200, R"({"log_viewer_link": "http://viewer:s3cret@view/42"})"}},
       true,
       {},
       "Quenta upload succeeded for result 42.  Log viewer link : http://***@view/42"},
      {{{399, "not json"}}, true, {}, "Quenta upload succeeded for result 42."},
      {{{200, R"({"log_viewer_link": ""})"}}, true, {}, "Quenta upload succeeded for result 42."},
      {{{200, "[1]"}}, true, {}, "Quenta upload succeeded for result 42."},
      {{{400, "bad"}},
       true,
       {"Quenta upload attempt 1 : non-OK response 400 : bad",
        "Quenta upload attempt 2 : non-OK response 400 : bad",
        "Quenta upload attempt 3 : non-OK response 400 : bad"},
       ""},
      {{{200, "{}", std::chrono::seconds(30)}},  // silent: one timeout per attempt
       true,
       {"Quenta upload attempt #1 failed : ", "Quenta upload attempt #2 failed : ",
        "Quenta upload attempt #3 failed : "},
       ""},
      {{{200, "{}"}},
       false,
       {"Quenta upload attempt #1 failed : ", "Quenta upload attempt #2 failed : ",
        "Quenta upload attempt #3 failed : "},
       ""},
  };
  m->result_id = "42";
  m->options.set("result_postback_token", "t");
  m->delivery.upload_timeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    FakeHttpService service(c.replies);
    m->options.set("result_postback_url", c.with_url ? Value(service.url()) : Value());
    sleeps.clear();
    log::CaptureLogs logs(log::INFO);
    if (c.success.empty()) {
      try {
        m->upload_results_to_quenta_if_required();
        ADD_FAILURE() << "no failure";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Quenta results upload failed.");
      }
    } else {
      EXPECT_NO_THROW(m->upload_results_to_quenta_if_required());
    }
    std::vector<std::string> warnings, infos;
    for (const auto& rec : logs.records())
      (rec.level == log::WARNING ? warnings : infos).push_back(rec.message);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.replies[0].status;
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
    EXPECT_EQ(sleeps.size(), c.warnings.size());
    EXPECT_EQ(service.requests().size(), c.with_url ? c.warnings.size() + !c.success.empty() : 0u);
    if (!c.success.empty()) {
      EXPECT_THAT(infos, ElementsAre(c.success));
    }
  }
}

// A service that echoes the request in its error page puts the token into
// it; a large page would fill the log once per attempt.
TEST_F(DeliveryTest, RefusedReplyBodyIsLoggedMaskedAndCut) {
  const std::string token = "Tok3n-secret";
  struct Case {
    std::string page;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"<html>echo:\n", false},
      {std::string(50'000, 'E') + "<html>echo:\n", true},
      {"<html>echo:\n" + std::string(50'000, 'E'), true},
  };
  m->result_id = "42";
  m->options.set("result_postback_token", "\"" + token + "\"");
  for (const Case& c : cases) {
    FakeHttpService service({FakeReply{500, c.page, {}, "text/html", "", /*echo=*/true}});
    m->options.set("result_postback_url", service.url());
    log::CaptureLogs logs(log::DEBUG);
    EXPECT_THROW(m->upload_results_to_quenta_if_required(), Exception);
    std::size_t warnings = 0;
    for (const auto& rec : logs.records()) {
      if (rec.level != log::WARNING) continue;
      ++warnings;
      EXPECT_THAT(rec.message, Not(HasSubstr(token)));
      EXPECT_LE(rec.message.size(), 1200u);
      if (!c.cut) {
        EXPECT_THAT(rec.message, HasSubstr("Authorization: ***"));
      }
    }
    EXPECT_EQ(warnings, 3u);
  }
}

TEST_F(DeliveryTest, TokenThatWouldSplitTheHeadersFailsBeforeAnyRequest) {
  FakeHttpService service;
  m->options.set("result_postback_url", service.url());
  m->options.set("result_postback_token", "abc\r\nX-Injected: 1");
  log::CaptureLogs logs(log::DEBUG);
  try {
    m->upload_results_to_quenta_if_required();
    ADD_FAILURE() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.message(), Not(HasSubstr("abc")));
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_THAT(logs.text(), Not(HasSubstr("abc")));
}

// ---------------------------------------------------------------------------
// Log-archive uploads

TEST_F(DeliveryTest, LogArchiveUploadsRecordLinksAndReportFailures) {
  using Lodex = std::function<http::Response(const std::optional<std::string>&)>;
  using Pandor = std::function<Value(const std::optional<std::string>&)>;
  auto lodex_ok = [](const std::optional<std::string>&) {
    return http::Response{true, 200, "OK", R"({"log_viewer_link": "http://l/1"})", "http://l"};
  };
  auto pandor_ok = [](const std::optional<std::string>&) {
    return Value::dict({{"successful", true}, {"result_url", "http://p/1"}});
  };
  struct Case {
    std::string what;
    bool no_lodex, no_pandor;
    Lodex lodex;
    Pandor pandor;
    std::vector<std::string> lines;  // "LEVEL message"
    std::vector<std::string> keys;
    bool raises;
  };
  const std::vector<Case> cases = {
      {"both succeed",
       false,
       false,
       lodex_ok,
       pandor_ok,
       {"INFO Log archive successfully uploaded to: http://l/1",
        "INFO Log archive successfully uploaded to: http://p/1"},
       {"lodex", "pandor"},
       false},
      {"lodex off",
       true,
       false,
       nullptr,
       pandor_ok,
       {"INFO Log archive successfully uploaded to: http://p/1"},
       {"pandor"},
       false},
      {"lodex raises",
       false,
       false,
       [](const std::optional<std::string>&) -> http::Response { throw OSError("refused"); },
       pandor_ok,
       {"WARNING Lodex log archive upload attempt failed: refused",
        "INFO Log archive successfully uploaded to: http://p/1"},
       {"pandor"},
       false},
      {"lodex refuses",
       false,
       false,
       [](const std::optional<std::string>&) {
         return http::Response{false, 503, "Service Unavailable", "", "http://l/up"};
       },
       pandor_ok,
       {"ERROR Could not upload to http://l/up - got the following response:",
        "ERROR 503 - Service Unavailable", "INFO Log archive successfully uploaded to: http://p/1"},
       {"pandor"},
       false},
      {"lodex reply without link",
       false,
       false,
       [](const std::optional<std::string>&) {
         return http::Response{true, 200, "OK", "{}", "http://l"};
       },
       nullptr,
       {},
       {},
       true},
      {"pandor without successful",
       false,
       false,
       lodex_ok,
       [](const std::optional<std::string>&) {
         return Value::dict({{"upload_url", "http://p/up"}, {"status_code", 500}, {"reason", "x"}});
       },
       {"INFO Log archive successfully uploaded to: http://l/1",
        "ERROR Could not upload to http://p/up - got the following response:", "ERROR 500 - x"},
       {"lodex"},
       false},
      {"pandor raises",
       false,
       false,
       lodex_ok,
       [](const std::optional<std::string>&) -> Value { throw OSError("down"); },
       {"INFO Log archive successfully uploaded to: http://l/1",
        "WARNING Pandor log archive upload attempt failed: down"},
       {"lodex"},
       false},
  };
  m->archive_name = "/given/archive.zip";
  for (const Case& c : cases) {
    m->result_urls = Value::dict();
    m->no_upload_lodex = c.no_lodex;
    m->no_upload_pandor = c.no_pandor;
    std::vector<std::string> called;
    m->delivery.upload_via_rest_lodex = [&](const std::optional<std::string>& p) {
      called.push_back("lodex " + p.value_or("none"));
      if (!c.lodex) throw AssertionError("lodex called");
      return c.lodex(p);
    };
    m->delivery.upload_via_rest_pandor = [&](const std::optional<std::string>& p) {
      called.push_back("pandor " + p.value_or("none"));
      if (!c.pandor) throw AssertionError("pandor called");
      return c.pandor(p);
    };
    log::CaptureLogs logs(log::INFO);
    if (c.raises) {
      EXPECT_THROW(m->upload_results(), KeyError) << c.what;
      EXPECT_EQ(called, std::vector<std::string>{"lodex /given/archive.zip"}) << c.what;
    } else {
      EXPECT_NO_THROW(m->upload_results()) << c.what;
    }
    std::vector<std::string> lines;
    for (const auto& rec : logs.records())
      lines.push_back(log::level_name(rec.level) + " " + rec.message);
    EXPECT_EQ(lines, c.lines) << c.what;
    std::vector<std::string> keys;
    for (const auto& k : m->result_urls.as_dict().keys()) keys.push_back(k.str());
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Task reports and the run report mail

TEST_F(DeliveryTest, TaskReportsFromTheLiveReport) {
  {  // without a reporter
    m->reporter = nullptr;
    m->generate_task_email_reports();
    EXPECT_EQ(m->task_summary, "Empty - did something go wrong?");
    EXPECT_EQ(m->task_details, "Empty - did something go wrong?");
  }
  TempDir dir;
  auto rep =
      std::make_shared<reporter::standalone::PurgoReporter>(reporter::standalone::PurgoReporterArgs{
          .directory = dir.path().string(), .logfile = (dir.path() / "Purgo.log").string()});
  rep->start();
  auto client = rep->report_client();
  const std::string long_id(90, 'r');
  for (const auto& [id, result] : std::vector<std::pair<std::string, results::Result>>{
           {"r1", results::Passed}, {long_id, results::Failed}}) {
    client->start_section(Value::dict({{"type", "Device"}, {"id", id}}));
    client->stop_section(Value::dict({{"result", result.to_value()}}));
  }
  m->reporter = rep;
  m->generate_task_email_reports();
  const auto tasks = rep->details()->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string task = tasks[0].id().str() + ": " + tasks[0].name().str();
  rep->stop();
  const std::string label1 = task + ".r1";
  const std::string row1 = label1 + std::string(70 - label1.size(), '.') + " PASSED";
  const std::string label2 = log::str_shortener(task + "." + long_id, 70);
  ASSERT_EQ(label2.size(), 70u);
  EXPECT_EQ(*m->task_summary, row1 + "\n" + label2 + " FAILED");
  EXPECT_EQ(*m->task_details, task + "\n|-- r1: PASSED\n`-- " + long_id + ": FAILED");
}

TEST_F(DeliveryTest, RunReportLayouts) {
  const std::string L = log::banner("Lodex URL"), P = log::banner("Pandor URL"),
                    X = log::banner("!!! Plugin Exceptions !!!"),
                    D = log::banner("Task Result Details"), S = log::banner("Task Result Summary");
  const std::string E = "Empty - did something go wrong?";
  struct Case {
    int layout;
    bool no_upload;
    Value urls;
    std::string msg;
    std::optional<std::string> summary, details;
    std::string subject;
    std::vector<std::string> pieces;
  };
  const Value both = Value::dict({{"lodex", "http://l"}, {"pandor", "http://p"}});
  const Value pandor_only = Value::dict({{"pandor", "http://p"}});
  const std::vector<Case> cases = {
      {1,
       true,
       both,
       "boom",
       "sum",
       "det",
       "purgo Report -- Error",
       {X, "boom", S, "sum", D, "det"}},
      {1,
       true,
       Value::dict(),
       "boom",
       std::nullopt,
       std::nullopt,
       "purgo Report -- Error",
       {X, "boom", S, E, D, E}},
      {2, true, both, "", "sum", "det", "purgo Report", {S, "sum", D, "det"}},
      {3,
       false,
       pandor_only,
       "boom",
       std::nullopt,
       std::nullopt,
       "purgo Report -- Error",
       {P, "http://p", L, "Failed to upload Lodex log", X, "boom", S, E, D, E}},
      {4,
       false,
       both,
       "",
       "sum",
       "det",
       "purgo Report",
       {P, "http://p", L, "http://l", S, "sum", D, "det"}},
      {4,
       false,
       Value::dict({{"lodex", "http://l"}}),
       "",
       "sum",
       "det",
       "purgo Report",
       {P, "Failed to upload Pandor log", L, "http://l", S, "sum", D, "det"}},
      {5,
       false,
       Value::dict(),
       "boom",
       "sum",
       "det",
       "purgo Report -- Error",
       {ERROR_BODY, X, "boom"}},
      {6, false, Value::dict(), "", "sum", "det", "purgo Report", {ERROR_BODY, S, "sum", D, "det"}},
  };
  for (const Case& c : cases) {
    m->no_upload = c.no_upload;
    m->result_urls = c.urls;
    m->task_summary = c.summary;
    m->task_details = c.details;
    const auto [subject, text] = m->detailed_clean_email_report(c.msg);
    EXPECT_EQ(subject, c.subject) << c.layout;
    std::string want;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) want += (i ? "\n\n" : "") + c.pieces[i];
    EXPECT_EQ(text, want) << c.layout;
  }
}

TEST_F(DeliveryTest, RunReportIsMailedOnceWithItsHeadersOnce) {
  test_support::SmtpSink sink;
  ScopedEnv relay("KORVO_SMTP_URL", sink.url());
  ScopedEnv user("USER", "tester");
  m->no_upload = true;
  m->task_summary = "rows";
  m->task_details = "trees";
  m->send_detailed_clean_email_report_to_user("");
  sink.join();
  const std::string& data = sink.data;
  for (const char* h : {"From: ", "To: ", "Subject: "}) {
    std::size_t n = 0;
    for (std::size_t p = data.find(std::string("\r\n") + h); p != std::string::npos;
         p = data.find(std::string("\r\n") + h, p + 1))
      ++n;
    n += data.rfind(h, 0) == 0;
    EXPECT_EQ(n, 1u) << h;
  }
  EXPECT_THAT(data, HasSubstr("Subject: purgo Report\r\n"));
  EXPECT_THAT(data, HasSubstr("\r\nrows\r\n"));
}

}  // namespace
}  // namespace korvo::purgo::purgo_driver
