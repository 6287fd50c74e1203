/*
 * Keeps the table of plug-in factories and fills it on demand from shared libraries. A lookup that
 * misses leads to load_module, which finds the library's file and opens it; the library's static
 * initializers then call at_load and add, and the caller looks the name up again. One mutex guards
 * the whole table, so it must not be held while a library is being opened.
 */
#include "platform/plugins/plugins.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/log/log.h"

namespace korvo::plugins {
namespace {

// Fetched on first use, so that registrations running in static initializers can already log.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("korvo.plugins");
  return l;
}

// Compares ASCII ranges directly, so the locale has no influence: "a1" passes, "1a" and an empty
// part do not.
bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(part[0])) return false;
  for (char c : part)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Checks one part per round and cuts it off with its dot. A leading, trailing or doubled dot
// leaves an empty part and fails. Since no part can hold a slash or be empty, the path load_module
// builds from a name has no ".." in it.
bool all_identifiers(std::string_view name, std::size_t min_parts) {
  std::size_t parts = 0;
  for (;;) {
    const std::size_t dot = name.find('.');
    if (!is_identifier(name.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts >= min_parts;
}

// The mutex guards both maps. The outer key of registries is the typed registry's key, the inner
// one the dotted name.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::map<std::string, std::any>> registries;
  std::map<std::string, std::string> loaded;  // module -> file
};

// Created by the first caller, so static initializers may register in whatever order they run.
Table& table() {
  static Table* t = new Table;  // plug-ins may look names up during exit
  return *t;
}

std::string joined_search_path() {
  std::string out;
  for (const auto& dir : search_path()) out += (out.empty() ? "" : ":") + dir;
  return out.empty() ? "(empty)" : out;
}

// The entries of KORVO_PLUGIN_PATH in order, empty ones left out: the absolute
// directories that are searched, and the relative entries that are ignored.
struct PathEntries {
  std::vector<std::string> absolute;
  std::vector<std::string> relative;
};

// Reads the environment anew on each call, so a changed variable affects the next search. For
// example, "/a::build/x" gives "/a" as absolute and "build/x" as relative, and the empty middle
// entry is dropped.
PathEntries path_entries() {
  PathEntries entries;
  const char* env = std::getenv("KORVO_PLUGIN_PATH");
  if (!env) return entries;
  std::string_view rest(env);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty())
      (entry.front() == '/' ? entries.absolute : entries.relative).emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

// A user who set "build/plugins" learns why nothing was found there.
std::string ignored_entries() {
  std::string out;
  for (const auto& entry : path_entries().relative) out += (out.empty() ? "" : ":") + entry;
  return out;
}

}  // namespace

bool is_dotted_name(std::string_view name) { return all_identifiers(name, 2); }

void check_dotted_name(std::string_view name) {
  if (!is_dotted_name(name))
    throw ValueError("invalid plug-in name '" + cut_text(name) +
                     "': expected dotted identifiers such as 'module.Class'");
}

std::vector<std::string> search_path() { return path_entries().absolute; }

std::string load_module(std::string_view module) {
  // One part is enough here, because the class name has already been cut off: "cleaner.Demo" asks
  // for module "cleaner".
  if (!all_identifiers(module, 1))
    throw ValueError("invalid plug-in module name '" + cut_text(module) + "'");
  std::string relative(module);
  for (char& c : relative)
    if (c == '.') c = '/';
  relative += ".so";

  Table& t = table();
  std::unique_lock lock(t.mu);
  if (auto it = t.loaded.find(std::string(module)); it != t.loaded.end()) return it->second;
  for (const auto& dir : search_path()) {
    const std::string file = dir + "/" + relative;
    struct stat st {};
    // A missing file or one that is not regular, such as a directory, only moves the search on.
    // Once a regular file is found the search ends there, even if loading it fails.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The library's registrations run inside dlopen and take the table's
    // lock, so it is released for the call.
    lock.unlock();
    // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_GLOBAL
    // offers the library's symbols to libraries loaded later. The handle is never closed, as the
    // registered factories are code inside the library.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    // Read at once, since a later dl call may replace the text.
    const char* why = handle ? nullptr : ::dlerror();
    lock.lock();
    if (!handle)
      throw ImportError("cannot load plug-in module '" + cut_text(module) + "' from " +
                        cut_text(file) + ": " + (why ? why : "unknown error"));
    logger().debug("Loaded plug-in module {} from {}", module, file);
    // While the lock was released another thread may have loaded the same module; emplace then
    // keeps the entry already there.
    t.loaded.emplace(std::string(module), file);
    return file;
  }
  const std::string ignored = ignored_entries();
  throw ImportError("No plug-in module named '" + cut_text(module) + "' (looked for " +
                    cut_text(relative) + " on KORVO_PLUGIN_PATH: " + joined_search_path() +
                    (ignored.empty() ? "" : "; relative entries are ignored: " + ignored) + ")");
}

namespace detail {

// The result initializes the static bool that the registration macro declares, so a failed
// registration leaves false there and the library still loads.
bool at_load(const std::function<void()>& registration) noexcept {
  try {
    registration();
    return true;
  } catch (...) {
    // Nothing may leave a static initializer of a library being dlopen()ed.
    try {
      // Logging can throw too, and an exception leaving this noexcept function would end the
      // process, hence the inner try.
      logger().error("Plug-in registration failed: {}",
                     format_exception_only(std::current_exception()));
    } catch (...) {
    }
    return false;
  }
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not hold it.
void add(const std::string& registry, const std::string& name, std::any factory) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.registries[registry][name] = std::move(factory);
}

// Searches without operator[], so asking for an unknown registry does not create one. The copy is
// made under the lock and stays usable if the entry is replaced later.
std::any find(const std::string& registry, const std::string& name) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto r = t.registries.find(registry);
  if (r == t.registries.end()) return {};
  auto it = r->second.find(name);
  return it == r->second.end() ? std::any() : it->second;
}

// The names come out sorted, as the inner map is ordered; an unknown registry gives an empty list.
std::vector<std::string> names(const std::string& registry) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> out;
  if (auto r = t.registries.find(registry); r != t.registries.end())
    for (const auto& [name, f] : r->second) out.push_back(name);
  return out;
}

}  // namespace detail
}  // namespace korvo::plugins
