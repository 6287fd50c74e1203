// A cleaner that lets secrets out the ways a careless plug-in does: its own
// log record carries a token, and it fails with an exception whose text holds
// a password in three common forms. Runs that use it show whether those
// texts are masked before people read them. With LEAKY_HOLD naming a file,
// the clean first waits (a minute at most) until that file exists, so that a
// test can look at the run's processes meanwhile.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/clean/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace tests::leaky_cleaner {
namespace {

class LeakyCleaner : public korvo::clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  std::string description() const override { return "Fails, saying too much."; }
  void clean(const korvo::clean::bases::CleanArgs&) override {
    if (const char* hold = std::getenv("LEAKY_HOLD"))
      for (int i = 0; i < 3000 && !std::filesystem::exists(hold); ++i) ::usleep(20000);
    korvo::log::get_logger("tests.leaky_cleaner").info("connecting with token=XqZToken01");
    throw korvo::RuntimeError(
        "login failed: password=XqZExc02; cannot reach ssh://admin:pa'XqZExc03@10.0.0.9; "
        "auth failed with --password XqZExc04");
  }
};

}  // namespace
}  // namespace tests::leaky_cleaner

KORVO_REGISTER_CLEANER("tests.leaky_cleaner.LeakyCleaner", tests::leaky_cleaner::LeakyCleaner);
