// The process-wide plug-in registry: a dotted "module.Class" name maps to a
// factory. A plug-in registers itself with one macro in its own source; a
// name not registered yet is looked up as the shared library "module/path.so"
// on the directories of KORVO_PLUGIN_PATH, loaded, and looked up again.
// Stand-in for the host framework's plug-in registry.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace korvo::plugins {

// A plug-in that cannot be found or loaded.
KORVO_DECLARE_ERROR(ImportError, Exception)

// True for dotted identifiers with at least two parts ("module.Class").
bool is_dotted_name(std::string_view name);
// ValueError unless is_dotted_name(name).
void check_dotted_name(std::string_view name);

// The absolute directories of KORVO_PLUGIN_PATH, in order. Relative and empty
// entries are ignored: plug-ins never come from the current directory.
std::vector<std::string> search_path();

// Loads the shared library of `module` ("examples.cleaner" ->
// "examples/cleaner.so") from the first search-path directory that has it, at
// most once per process. Returns the file loaded. ValueError for a module
// name that is not dotted identifiers; ImportError when no directory has the
// file or it does not load.
std::string load_module(std::string_view module);

namespace detail {
// The one table behind every typed registry, kept in this library so that
// programs and the plug-ins they load share it. `registry` tells the typed
// registries apart.
void add(const std::string& registry, const std::string& name, std::any factory);
// A copy of the factory; empty when the name is not registered.
std::any find(const std::string& registry, const std::string& name);
std::vector<std::string> names(const std::string& registry);
// Runs a registration from a static initializer: an error is logged, never
// thrown out of the loading of a library.
bool at_load(const std::function<void()>& registration) noexcept;
}  // namespace detail

// A typed view of the table: entries of type `Entry` (a factory, or a class
// record with several hooks) under dotted names. The one lookup of a dotted
// name, shared by every kind of plug-in.
template <class Entry>
class EntryRegistry {
 public:
  // Registering a name again replaces its entry (a plug-in reloaded from a
  // rebuilt library wins). ValueError for a name that is not dotted.
  static void add(const std::string& name, Entry entry) {
    check_dotted_name(name);
    detail::add(key(), name, std::move(entry));
  }
  static bool contains(const std::string& name) { return detail::find(key(), name).has_value(); }
  static std::vector<std::string> names() { return detail::names(key()); }

  // The entry of `name`, loading the plug-in's library when the name is not
  // registered yet. ValueError for a name that is not dotted identifiers;
  // ImportError when it cannot be found.
  static Entry find(const std::string& name) {
    check_dotted_name(name);
    std::any f = detail::find(key(), name);
    if (!f.has_value()) {
      const std::string module = name.substr(0, name.rfind('.'));
      const std::string file = load_module(module);
      f = detail::find(key(), name);
      if (!f.has_value())
        throw ImportError("cannot import name '" + cut_text(name.substr(module.size() + 1)) +
                          "' from '" + cut_text(module) + "' (" + cut_text(file) + ")");
    }
    return std::any_cast<Entry>(f);
  }

 private:
  static std::string key() { return typeid(EntryRegistry).name(); }
};

// The registry of plug-ins derived from `Base`, built by factories taking
// `Args...`.
template <class Base, class... Args>
class Registry : public EntryRegistry<std::function<std::unique_ptr<Base>(Args...)>> {
 public:
  using Factory = std::function<std::unique_ptr<Base>(Args...)>;
  using EntryRegistry<Factory>::find;

  static std::unique_ptr<Base> create(const std::string& name, Args... args) {
    return find(name)(std::forward<Args>(args)...);
  }
};

}  // namespace korvo::plugins

#define KORVO_PLUGINS_CAT2(a, b) a##b
#define KORVO_PLUGINS_CAT(a, b) KORVO_PLUGINS_CAT2(a, b)

// Registers `factory` under the dotted `name` in `RegistryType` when the
// program or the plug-in's library is loaded. One line at namespace scope:
//   KORVO_REGISTER_PLUGIN(CleanerRegistry, "examples.cleaner.Demo", make_demo);
#define KORVO_REGISTER_PLUGIN(RegistryType, name, factory)                                   \
  static const bool KORVO_PLUGINS_CAT(korvo_plugin_registered_, __LINE__) [[maybe_unused]] = \
      ::korvo::plugins::detail::at_load([] { RegistryType::add(name, factory); })
