// A tiny plug-in interface shared by the registry's test and its test plug-in.
#pragma once

#include <memory>
#include <string>

#include "platform/plugins/plugins.h"

namespace korvo::plugins::testing {

struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string greet() const = 0;
};

using GreeterRegistry = Registry<Greeter, std::string>;

}  // namespace korvo::plugins::testing
