/*
 * Turns testbed configuration fragments into one merged mapping and into YAML artifacts. Fragments
 * enter a collector through normalization, which checks them and makes a detached copy, and are
 * then held in order as records. Merging walks a collector, a lone mapping or a sequence through
 * one common iterator, normalizes each fragment again and overlays it in place onto a copy of the
 * base. The generated artifact uses the same iterator but writes fragments without normalizing
 * them. Values have reference semantics, so the deep copies along the way keep callers, records
 * and results apart.
 */
#include "purgo/lab_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/fileio/fileio.h"
#include "platform/secrets/secrets.h"
#include "platform/yaml/yaml.h"

namespace korvo::purgo::lab_map {

// Lets the module's readers walk the records without the copy that
// documents() makes; nothing here changes them.
struct CollectorAccess {
  static const std::vector<Value>& records(const LabMapCollector& c) { return c._documents; }
};

namespace {

using Active = CycleGuard::Active;

std::string key_text(const Value& key) { return key.is_str() ? key.as_str() : key.str(); }

// A key that is not a string is refused before as_str() is reached.
bool is_allowed_section(const Value& key) {
  return key.is_str() && std::find(ALLOWED_SECTIONS.begin(), ALLOWED_SECTIONS.end(),
                                   std::string_view(key.as_str())) != ALLOWED_SECTIONS.end();
}

// `path` is a buffer shared by the whole walk: each level appends its part and
// cuts it off again, so no path text is built unless a message needs it.
void validate(const Value& value, std::string& path, Active& active) {
  if (value.is_scalar()) return;
  if (!value.is_plain_dict() && !value.is_plain_list())
    throw LabMapError(
        fmt::format("{} contains unsupported value of type '{}'", path, value.type_name()));
  // The guard covers the containers between the root and this one, so a container that appears
  // twice side by side passes, and only one nested inside itself is refused.
  const CycleGuard cycle(active, value);
  if (!cycle.entered()) throw LabMapError(fmt::format("{} contains a recursive value", path));

  // The length to cut back to after each child. From "fragment", a list item under devices and r1
  // is checked as "fragment.devices.r1[0]", and every level then removes its own part.
  const std::size_t len = path.size();
  if (value.is_dict()) {
    for (const auto& [key, item] : value.as_dict()) {
      if (!key.is_scalar())
        throw LabMapError(
            fmt::format("{} contains unsupported key of type '{}'", path, key.type_name()));
      path += '.';
      path += key_text(key);
      validate(item, path, active);
      path.resize(len);
    }
  } else {
    const List& items = value.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      path += fmt::format("[{}]", i);
      validate(items[i], path, active);
      path.resize(len);
    }
  }
}

struct OverlayContext {
  const Value& source;
  log::Logger& lcl_logger;
  std::optional<std::string> label;  // built on the first warning only

  const std::string& source_label() {
    if (!label) label = detail::source_label(source);
    return *label;
  }
};

// Merges by recursion: a missing key is added silently, two mappings merge, and a differing value
// is replaced. Laying {"r1": {"os": "b", "port": 1}} onto {"r1": {"os": "a"}} adds port without a
// warning and warns about r1.os. `path` is pushed and popped around the recursion, so it holds the
// parent keys of the entry at hand.
void overlay_into(Dict& base, const Dict& fragment, std::vector<std::string>& path,
                  OverlayContext& ctx) {
  for (const auto& [key, value] : fragment) {
    Value* old = base.find(key);
    if (!old) {
      // Copied because later fragments are merged into `base` in place and would otherwise write
      // into this fragment.
      base.set(key, value.deep_copy());
      continue;
    }
    if (old->is_dict() && value.is_dict()) {
      path.push_back(key_text(key));
      overlay_into(old->as_dict(), value.as_dict(), path, ctx);
      path.pop_back();
      continue;
    }
    // An equal value counts as no conflict, so repeating a setting logs nothing.
    if (*old == value) continue;
    // The level check only saves building the text; the replacement happens either way. The
    // message has to come before it, since it shows the old value through `old`.
    if (ctx.lcl_logger.is_enabled_for(log::WARNING)) {
      std::string last = key_text(key);
      std::string item_path;
      for (const auto& part : path) item_path += part + ".";
      item_path += last;
      ctx.lcl_logger.warning(
          "Clean-generated testbed config from {} overrides '{}': old value={}, new value={}",
          ctx.source_label(), item_path, secrets::mask_value(last, *old).repr(),
          secrets::mask_value(last, value).repr());
    }
    *old = value.deep_copy();
  }
}

// Calls f(fragment, source) for each document of the input, in order.
template <class F>
void for_each_document(const Generated& generated, F&& f) {
  if (const auto* c = std::get_if<std::reference_wrapper<const LabMapCollector>>(&generated)) {
    for (const Value& doc : CollectorAccess::records(c->get()))
      f(doc.at("fragment"), doc.at("source"));
    return;
  }
  const Value& input = std::get<Value>(generated);
  // A lone mapping is taken as a bare fragment even if it has a "fragment" key. A single document
  // must therefore come inside a sequence; otherwise merging rejects "fragment" as an unsupported
  // section.
  if (input.is_dict()) {
    f(input, Value());
    return;
  }
  if (!input.is_list() && !input.is_tuple() && !input.is_set())
    throw TypeError(fmt::format("'{}' object is not iterable", input.type_name()));
  // A snapshot of the handles: the sequence is read once, as it stood.
  const List items =
      input.is_list() ? input.as_list() : (input.is_tuple() ? input.as_tuple() : input.as_set());
  for (const Value& item : items) {
    if (item.is_dict() && item.contains("fragment"))
      f(item.at("fragment"), item.get("source"));
    else
      f(item, Value());
  }
}

// The text the generated artifact shows above a fragment, one line per entry.
std::vector<std::string> provenance_header(const Value& source, std::size_t order) {
  // Works on a copy, as the order is added to it. A source that is not a mapping is wrapped, so
  // "r1" at order 0 gives the entries source "r1" and order 0. The order is set last and replaces
  // an "order" entry of the source.
  Value metadata = source.truthy() ? source.deep_copy() : Value::dict();
  if (!metadata.is_dict()) metadata = Value::dict({{"source", metadata}});
  metadata.set("order", order);
  std::string text = yaml::dump(Value::dict({{"generated_by", metadata}}));
  const auto end = text.find_last_not_of(" \t\n\r\v\f");
  text.resize(end == std::string::npos ? 0 : end + 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at newlines so that the caller can prefix each line; an unprefixed line would be read
  // as YAML content. For "a\nb" the pieces start at 0 and 2, and the loop ends at start 4.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("korvo.purgo.lab_map");
  return instance;
}

namespace detail {

// Without a caller's `active` the walk starts with an empty set. The path is copied because
// validate() edits its buffer.
void validate_serializable(const Value& value, const std::string& path, Active* active) {
  Active own;
  std::string buffer = path;
  validate(value, buffer, active ? *active : own);
}

Value normalize_fragment(const Value& fragment) {
  if (!fragment.is_dict()) throw LabMapError("testbed config fragment must be a dict");
  std::vector<std::string> unsupported;
  for (const auto& [key, section] : fragment.as_dict())
    if (!is_allowed_section(key)) unsupported.push_back(key.str());
  if (!unsupported.empty()) {
    // Sorted so that the message does not depend on the order of the keys in the fragment.
    std::sort(unsupported.begin(), unsupported.end());
    throw LabMapError(
        fmt::format("unsupported testbed config section(s): {}", fmt::join(unsupported, ", ")));
  }
  for (const auto& [key, section] : fragment.as_dict())
    if (!section.is_dict())
      throw LabMapError(fmt::format("testbed config section '{}' must be a dict", key.str()));
  // Must precede the unsharing below: a value that contains itself cannot be given a separate
  // value for each path.
  validate_serializable(fragment);
  // Each path its own value: a later fragment merged into one path of a
  // subtree the text shared through an anchor leaves the other paths alone.
  Value copy = fragment.deep_copy();
  unshare(copy);
  return copy;
}

std::string source_label(const Value& source) {
  if (source.is_none()) return "unknown source";
  if (source.is_str()) return source.as_str();
  if (!source.is_dict()) return source.str();
  std::string out;
  bool first = true;
  for (const auto& [key, value] : source.as_dict()) {
    if (!first) out += ", ";
    first = false;
    std::string k = key_text(key);
    out += k + "=" + secrets::mask_value(k, value).str();
  }
  return out;
}

// `base` is const only as a handle; the mapping it refers to is changed. Both `base` and
// `fragment` must be mappings. The source label is built at most once per call, however many
// conflicts there are.
void overlay(const Value& base, const Value& fragment, const std::vector<std::string>& path,
             const Value& source, log::Logger& lcl_logger) {
  std::vector<std::string> parts = path;
  OverlayContext ctx{source, lcl_logger, std::nullopt};
  overlay_into(base.as_dict(), fragment.as_dict(), parts, ctx);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// LabMapCollector

LabMapCollector::LabMapCollector(const LabMapCollector& other) {
  _documents.reserve(other._documents.size());
  for (const Value& doc : other._documents) _documents.push_back(doc.deep_copy());
}

LabMapCollector& LabMapCollector::operator=(const LabMapCollector& other) {
  // The temporary makes this a move assignment, not a call back into this operator. If copying
  // throws, the collector keeps its old records.
  if (this != &other) *this = LabMapCollector(other);
  return *this;
}

Value LabMapCollector::documents() const {
  Value out = Value::list();
  for (const Value& doc : _documents) out.append(doc);
  return out.deep_copy();
}

Value LabMapCollector::add(const Value& fragment, const Value& source) {
  // Both checks run before the push, so a rejected fragment or source leaves the records as they
  // were. The returned handle and the record share one mapping.
  Value normalized = detail::normalize_fragment(fragment);
  Value provenance;
  if (!source.is_none()) {
    detail::validate_serializable(source, "source");
    provenance = source.deep_copy();
  }
  _documents.push_back(Value::dict({{"fragment", normalized}, {"source", provenance}}));
  return normalized;
}

Value LabMapCollector::add_device(const Value& name, const Value& device, const Value& topology,
                                  const Value& source) {
  if (!device.is_dict()) throw LabMapError("generated device configuration must be a dict");
  // The wrappers built here refer to the caller's device and topology; add() makes the copy and
  // also checks `name`, which must be a scalar key.
  Value devices = Value::dict();
  devices.set(name, device);
  Value fragment = Value::dict({{"devices", devices}});
  if (!topology.is_none()) {
    if (!topology.is_dict()) throw LabMapError("generated device topology must be a dict");
    Value topo = Value::dict();
    topo.set(name, topology);
    fragment.set("topology", topo);
  }
  return add(fragment, source);
}

// Unlike merge_lab_map(), adds no missing sections, so an empty collector gives an empty mapping.
// Conflicts are logged anew on each call.
Value LabMapCollector::as_dict() const {
  Value out = Value::dict();
  for (const Value& doc : _documents)
    detail::overlay(out, doc.at("fragment"), {}, doc.at("source"), logger());
  return out;
}

// ---------------------------------------------------------------------------
// Merge and artifacts

Value merge_lab_map(const Value& base_config, const Generated& generated, log::Logger& lcl_logger) {
  if (!base_config.is_dict()) throw LabMapError("base testbed config must be a dict");
  Value merged = base_config.deep_copy();
  // Values shared between several paths of the base are separated, or an overlay onto one path
  // would show up in the others.
  unshare(merged);
  Dict& sections = merged.as_dict();
  // Only absent sections are added. One that is present but not a mapping stays, and a fragment's
  // section then replaces it whole with a warning.
  for (std::string_view name : ALLOWED_SECTIONS)
    if (!sections.contains(Value(name))) sections.set(Value(name), Value::dict());
  // Collected fragments are normalized again because the mapping add() returned may have been
  // changed since. A throw here leaves `base_config` untouched, as only the copy was edited.
  for_each_document(generated, [&](const Value& fragment, const Value& source) {
    detail::overlay(merged, detail::normalize_fragment(fragment), {}, source, lcl_logger);
  });
  return merged;
}

std::pair<std::string, std::string> generated_testbed_artifact_paths(std::string_view directory,
                                                                     const Value& taskid) {
  std::string prefix = "testbed";
  // Task id 7 in directory "out" gives "out/testbed_7.clean.generated.yaml".
  if (taskid.truthy()) {
    std::string id = taskid.str();
    // The id comes from outside and becomes part of a file name.
    if (!secrets::is_safe_path_component(id))
      throw LabMapError(
          fmt::format("task id {} is not a safe file name component", Value(id).repr()));
    prefix += "_" + id;
  }
  auto join = [&](const std::string& name) {
    std::string out(directory);
    // An empty directory gives a bare file name, not one at the root.
    if (!out.empty() && out.back() != '/') out += '/';
    return out + name;
  };
  return {join(prefix + ".clean.generated.yaml"), join(prefix + ".clean.merged.yaml")};
}

// The artifacts hold device credentials: the owner's alone.
void write_generated_lab_map(const Generated& collector, const std::string& filename) {
  fileio::AtomicFile out(filename, fileio::PRIVATE_FILE);
  std::size_t order = 0;
  // The header lines are YAML comments, so a parser sees just the fragments, one per "---". An
  // exception from dumping or writing skips commit().
  for_each_document(collector, [&](const Value& fragment, const Value& source) {
    std::string header = "---\n";
    for (const auto& line : provenance_header(source, order++)) header += "# " + line + "\n";
    out.write(header);
    out.write(yaml::dump(fragment));
  });
  out.commit();
}

void write_merged_lab_map(const Value& config, const std::string& filename) {
  // The text is dumped in full before write_file() is called, so a value that cannot be dumped
  // leaves an existing file alone.
  fileio::write_file(filename, yaml::dump(config), fileio::PRIVATE_FILE);
}

}  // namespace korvo::purgo::lab_map
