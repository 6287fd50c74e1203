// Process-wide state of the bring-up: the registry of bring-up workers that
// signal handlers and exit hooks walk, and the help value of options that the
// clean tools hide.
// Stand-in for the host framework's bring-up globals.
#pragma once

#include <string>
#include <vector>

#include "platform/value/value.h"

namespace korvo::clean::utils {

// What the signal handlers and exit hooks need of a registered bring-up worker.
class BringupInstance {
 public:
  virtual ~BringupInstance() = default;
  // A worker whose truth value is false is passed over.
  virtual bool truthy() const { return true; }
  // True once the worker's teardown has begun.
  virtual bool is_shutting_down() const = 0;
  virtual void tear_down_topology(bool raise_stored_exception = true) = 0;
  // What the SIGUSR1 console shows of the worker (its lab_map).
  virtual Value console_view() const { return {}; }
};

struct BringupGlobals {
  // Workers in construction order. A slot is never removed; a worker that goes
  // away leaves it empty (null), which counts as false.
  std::vector<BringupInstance*> bringup_instances;
};

// The one registry of the process (never destroyed: handlers may run at exit).
BringupGlobals& bringup_globals();

// The help to give an option that the clean tools hide: the parser's suppress
// marker when the program runs as "purgo" or "korvo", else `help` itself.
std::string help_suppress_purgo(const std::string& help);

}  // namespace korvo::clean::utils
