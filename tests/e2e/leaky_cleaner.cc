// A cleaner that lets secrets out the ways a careless plug-in does: its own
// log record carries a token, and it fails with an exception whose text holds
// a password in three common forms. Runs that use it show whether those
// texts are masked before people read them. With LEAKY_HOLD naming a file,
// the clean first waits (a minute at most) until that file exists, so that a
// test can look at the run's processes meanwhile. With LEAKY_ECHO holding
// texts separated by "|", it shows each as a careless plug-in would, with
// nothing around it that says it is a secret: in a log record, in its report
// data, and in its exception text (there also as a repr, escapes and all).
// With LEAKY_KEYS holding texts separated by "|", it uses each as a key of
// its report data (a detail and an extra) and as the name of a step it
// reports.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/reporter/section.h"
#include "platform/value/value.h"
#include "platform/verix/steps.h"

namespace tests::leaky_cleaner {
namespace {

// The texts of the environment entry `name`, separated by "|"; none when it
// is not set.
std::vector<std::string> texts_of(const char* name) {
  std::vector<std::string> out;
  const char* given = std::getenv(name);
  if (!given) return out;
  const std::string texts = given;
  for (std::size_t from = 0; from <= texts.size();) {
    std::size_t bar = texts.find('|', from);
    if (bar == std::string::npos) bar = texts.size();
    out.push_back(texts.substr(from, bar - from));
    from = bar + 1;
  }
  return out;
}

class LeakyCleaner : public korvo::clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  std::string description() const override { return "Fails, saying too much."; }
  std::vector<std::string> clean_parameters() const override {
    return {"device", "steps", "reporter"};
  }
  void clean(const korvo::clean::bases::CleanArgs& args) override {
    if (const char* hold = std::getenv("LEAKY_HOLD"))
      for (int i = 0; i < 3000 && !std::filesystem::exists(hold); ++i) ::usleep(20000);
    auto& log = korvo::log::get_logger("tests.leaky_cleaner");
    log.info("connecting with token=XqZToken01");
    std::string echoed;
    for (const std::string& text : texts_of("LEAKY_ECHO")) {
      log.info("device said " + text);
      if (args.reporter) args.reporter->add_extra(korvo::Value::dict({{"said", text}}));
      echoed += " saw " + text + " as " + korvo::Value(text).repr();
    }
    for (const std::string& text : texts_of("LEAKY_KEYS")) {
      if (args.reporter) {
        args.reporter->add_detail(korvo::Value::dict({{text, "detail"}}));
        args.reporter->add_extra(korvo::Value::dict({{text, korvo::Value::dict({{"seen", 1}})}}));
      }
      if (args.steps && args.reporter) {
        if (auto step = args.reporter->steps(args.steps->start(text))) {
          step->start();
          step->stop();
        }
      }
    }
    throw korvo::RuntimeError(
        "login failed: password=XqZExc02; cannot reach ssh://admin:pa'XqZExc03@10.0.0.9; "
        "auth failed with --password XqZExc04;" +
        echoed);
  }
};

}  // namespace
}  // namespace tests::leaky_cleaner

KORVO_REGISTER_CLEANER("tests.leaky_cleaner.LeakyCleaner", tests::leaky_cleaner::LeakyCleaner);
