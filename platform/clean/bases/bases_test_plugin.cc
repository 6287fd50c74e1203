// A cleaner plug-in for the tests: built as tests_plugins/cleaner.so.
#include "platform/clean/bases/bases.h"

namespace {

class EchoCleaner : public korvo::clean::bases::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  std::string description() const override { return "Records the settings it was given."; }
  void clean(const korvo::clean::bases::CleanArgs& args) override {
    lab_map->add_device(args.device->name(), settings());
  }
};

}  // namespace

KORVO_REGISTER_CLEANER("tests_plugins.cleaner.EchoCleaner", EchoCleaner);
