#include "platform/taskora/taskora.h"

#include <curl/curlver.h>
#include <fmt/format.h>
#include <spdlog/version.h>
#include <unistd.h>
#include <yaml.h>
#include <zipconf.h>

#include <algorithm>
#include <asio/version.hpp>
#include <boost/version.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/secrets/secrets.h"

extern char** environ;

namespace korvo::taskora {

namespace {

log::Logger& logger() { return log::get_logger("korvo.taskora"); }

std::vector<long> version_numbers(const std::string& text) {
  std::vector<long> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('.', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        part.size() > 9)
      throw RuntimeError("korvo version '" + text + "' is not a dotted version number");
    parts.push_back(std::stol(part));
    pos = end + 1;
  }
  return parts;
}

void heading(std::ostream& out, std::string_view title) { out << "==== " << title << " ====\n"; }

void finish(std::ostream& out, std::string_view section) {
  out << '\n';
  out.flush();
  if (!out) throw OSError("failed to write the " + std::string(section) + " section");
}

}  // namespace

void check_korvo_version() {
  const std::string& current = utils::utils::version();
  std::vector<long> have = version_numbers(current);
  std::vector<long> need = version_numbers(MINIMUM_KORVO_VERSION);
  logger().debug("korvo version {} (minimum {})", current, MINIMUM_KORVO_VERSION);
  if (std::lexicographical_compare(have.begin(), have.end(), need.begin(), need.end()))
    throw RuntimeError("korvo version " + current + " is older than the required " +
                       MINIMUM_KORVO_VERSION);
}

void write_runtime_values(std::ostream& out, const utils::utils::RuntimeEnv& env) {
  heading(out, "Runtime values");
  out << "host: " << env.host.name << '\n'
      << "user: " << env.user << '\n'
      << "prefix: " << env.prefix << '\n'
      << "executable: " << env.executable << '\n'
      << "pid: " << env.pid << '\n'
      << "platform: " << env.platform << '\n'
      << "version: " << env.version << '\n';
  finish(out, "runtime values");
}

void write_env_variables(std::ostream& out) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::sort(vars.begin(), vars.end());
  heading(out, "Environment variables");
  // Each entry masked whole: a known value may hold the "=" it is cut at.
  for (const auto& [name, value] : vars)
    out << secrets::mask_assignment(name + "=" + value) << '\n';
  finish(out, "environment variables");
}

// Versions come from the headers built against, as for the header-only
// libraries: asking libcurl or libzip at run time would map them (and
// everything they link) into the program, making every fork of a clean run
// dearer; Debian keeps each -dev package at its library's exact version.
void write_installed_packages(std::ostream& out) {
  heading(out, "Installed packages");
  std::string boost = BOOST_LIB_VERSION;
  std::replace(boost.begin(), boost.end(), '_', '.');
  out << "purgo " << utils::utils::version() << '\n'
      << "libyaml " << yaml_get_version_string() << '\n'
      << "fmt " << FMT_VERSION / 10000 << '.' << FMT_VERSION / 100 % 100 << '.' << FMT_VERSION % 100
      << '\n'
      << "spdlog " << SPDLOG_VER_MAJOR << '.' << SPDLOG_VER_MINOR << '.' << SPDLOG_VER_PATCH << '\n'
      << "nlohmann-json " << NLOHMANN_JSON_VERSION_MAJOR << '.' << NLOHMANN_JSON_VERSION_MINOR
      << '.' << NLOHMANN_JSON_VERSION_PATCH << '\n'
      << "libcurl " << LIBCURL_VERSION << '\n'
      << "libzip " << LIBZIP_VERSION << '\n'
      << "asio " << ASIO_VERSION / 100000 << '.' << ASIO_VERSION / 100 % 1000 << '.'
      << ASIO_VERSION % 100 << '\n'
      << "boost " << boost << '\n';
  finish(out, "installed packages");
}

void write_tcl_pkgs(std::ostream& out) {
  heading(out, "Tcl packages");
  out << "none\n";
  finish(out, "Tcl packages");
}

}  // namespace korvo::taskora
