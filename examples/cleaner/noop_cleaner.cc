// A cleaner that does nothing: it measures what a clean run costs by itself
// (one forked worker per device, its message, the bookkeeping), as the clean
// benchmark does.
#include "platform/clean/bases/bases.h"

namespace examples::noop_cleaner {
namespace {

class NoopCleaner : public korvo::clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  std::string description() const override { return "Leaves every device as it is."; }
  void clean(const korvo::clean::bases::CleanArgs&) override {}
};

}  // namespace
}  // namespace examples::noop_cleaner

KORVO_REGISTER_CLEANER("examples.noop_cleaner.NoopCleaner", examples::noop_cleaner::NoopCleaner);
