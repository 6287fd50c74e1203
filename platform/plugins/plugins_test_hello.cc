// The test plug-in: built as tests_plugins/hello.so, found on KORVO_PLUGIN_PATH.
#include "platform/plugins/plugins_test_greeter.h"

namespace korvo::plugins::testing {
namespace {

class Hello : public Greeter {
 public:
  explicit Hello(std::string who) : who_(std::move(who)) {}
  std::string greet() const override { return "hello " + who_; }

 private:
  std::string who_;
};

KORVO_REGISTER_PLUGIN(GreeterRegistry, "tests_plugins.hello.Hello",
                      [](std::string who) { return std::make_unique<Hello>(std::move(who)); });

}  // namespace
}  // namespace korvo::plugins::testing
