/*
 * Turns a configuration mapping into a cleaner: create() checks the class name, copies the other
 * settings and lets the registry build the object. It then records the dotted name, from which
 * class_name() answers; a cleaner built directly falls back to its C++ type.
 */
#include "platform/clean/bases/bases.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace korvo::clean::bases {
namespace {

std::string demangled_class(const std::type_info& type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : type.name();
  // The demangler allocates its result with malloc, and freeing null is harmless.
  std::free(raw);
  // Drop namespaces (and an anonymous namespace) but keep template arguments.
  const std::size_t angle = name.find('<');
  // Searching back from the first '<' skips colons inside template arguments: "a::B<c::D>" becomes
  // "B<c::D>".
  const std::size_t colons = name.rfind("::", angle);
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

BaseCleaner::BaseCleaner(Value settings) : settings_(std::move(settings)) {
  if (settings_.is_none()) settings_ = Value::dict();
  if (!settings_.is_dict())
    throw TypeError("cleaner settings must be a mapping, not " + settings_.type_name());
}

BaseCleaner::~BaseCleaner() = default;

std::unique_ptr<BaseCleaner> BaseCleaner::create(const Value& definition) {
  if (!definition.is_dict())
    throw TypeError("a cleaner definition must be a mapping, not " + definition.type_name());
  const Value cls = definition.get("class");
  if (!cls.is_str())
    throw ValueError("a cleaner definition needs a 'class' naming a dotted module.Class, not " +
                     cls.repr());
  Value settings = Value::dict();
  // Deep copies keep the cleaner's settings independent of the definition.
  for (const auto& [k, v] : definition.as_dict())
    if (k != Value("class") && k != Value("devices")) settings.set(k, v.deep_copy());
  std::unique_ptr<BaseCleaner> cleaner = CleanerRegistry::create(cls.as_str(), settings);
  if (!cleaner) throw ValueError("the factory of cleaner " + cls.as_str() + " made no cleaner");
  // Set only after construction, so a constructor sees it empty.
  cleaner->qualified_name_ = cls.as_str();
  return cleaner;
}

std::string BaseCleaner::class_name() const {
  // Without a dot, rfind() gives npos and npos + 1 is 0, so the whole name is returned.
  if (!qualified_name_.empty()) return qualified_name_.substr(qualified_name_.rfind('.') + 1);
  return demangled_class(typeid(*this));
}

Value BaseCleaner::output_lab_map() const { return lab_map ? lab_map->as_dict() : Value(); }

}  // namespace korvo::clean::bases
