#include "platform/clean/loader/loader.h"

#include <optional>
#include <string>

#include "platform/clean/utils/utils.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/plugins/plugins.h"
#include "platform/utils/dicts.h"
#include "platform/yaml/yaml.h"

namespace korvo::clean::loader {

namespace {

log::Logger& logger() { return log::get_logger("korvo.clean.loader"); }

bool is_section(const Value& key) {
  if (!key.is_str()) return false;
  for (const char* s : CLEAN_SECTIONS)
    if (key.as_str() == s) return true;
  return false;
}

// A clean document: a mapping (or nothing) whose keys are known sections.
void check_document(const Value& doc, const std::string& where) {
  if (!doc.is_dict())
    throw ValueError("clean configuration must be a mapping, not " + doc.type_name() + " " + where);
  for (const auto& [key, value] : doc.as_dict()) {
    (void)value;
    if (!is_section(key))
      throw ValueError("unknown clean configuration section " + key.repr() + " " + where +
                       "; expected cleaners, devices, bringup or clean_devices");
  }
}

// The merged configuration: sections normalised and cleaner definitions checked.
void check_config(const Value& config) {
  for (const char* section : {"cleaners", "devices"}) {
    Value& v = config.as_dict()[section];
    if (v.is_none()) v = Value::dict();
    if (!v.is_dict())
      throw ValueError(std::string("the '") + section + "' section must be a mapping, not " +
                       v.type_name());
  }
  for (auto& [name, def] : config.at("cleaners").as_dict()) {
    const std::string label = "cleaner " + name.repr();
    if (!def.is_dict()) throw ValueError(label + " must be a mapping, not " + def.type_name());
    Value cls = def.get("class");
    if (!cls.is_str() || !plugins::is_dotted_name(cls.as_str()))
      throw ValueError(label + " needs a 'class' naming a dotted module.Class, not " + cls.repr());
    if (!def.contains("devices"))
      throw ValueError(label + " needs a 'devices' list of device names");
    Value devices = def.get("devices");
    if (!devices.is_list())
      throw ValueError(label + " 'devices' must be a list of device names, not " +
                       devices.type_name());
    for (const Value& d : devices.as_list()) {
      if (!d.is_str())
        throw ValueError(label + " lists an invalid device name " + d.repr() + "; " +
                         topology::QUOTE_DEVICE_NAME_HINT);
      if (d.as_str().empty()) throw ValueError(label + " lists an empty device name");
    }
  }
  for (auto& [name, settings] : config.at("devices").as_dict()) {
    if (!name.is_str() || name.as_str().empty())
      throw ValueError("clean device names must be texts, not " + name.repr() + "; " +
                       topology::QUOTE_DEVICE_NAME_HINT);
    if (settings.is_none()) settings = Value::dict();
    if (!settings.is_dict())
      throw ValueError("clean settings of device " + name.repr() + " must be a mapping, not " +
                       settings.type_name());
  }
}

// A device that a clean document names as a number (`101:`, `devices: [101]`)
// is named by its text, as the testbed names it, before the documents merge:
// 101 and '101' are one device. Names that give no text are left to
// check_config, which refuses them.
void text_device_names(const Value& doc, const std::string& where) {
  if (Value devices = doc.get("devices"); devices.is_dict())
    topology::text_device_keys(devices, "in the clean configuration's devices section " + where);
  Value cleaners = doc.get("cleaners");
  if (!cleaners.is_dict()) return;
  for (const auto& [name, def] : cleaners.as_dict()) {
    (void)name;
    Value listed = def.is_dict() ? def.get("devices") : Value();
    if (!listed.is_list()) continue;
    for (Value& d : listed.as_list())
      if (auto text = topology::device_name_text(d)) d = Value(*text);
  }
}

// A clean document as its written-out form reads: settings that one device
// shares with another through an anchor become each device's own, so that a
// later file, an image option or an override that names one of them changes
// that one alone. Every document goes through here before it is merged.
Value written_out(Value doc) {
  unshare(doc);
  return doc;
}

// --- image sets ---

struct Candidate {
  std::string key;                           // the name the configuration uses
  std::shared_ptr<topology::Device> device;  // its testbed device, when there is one
};

bool same_device(const Candidate& c, const std::string& target, const topology::Testbed* tb) {
  if (c.key == target) return true;
  if (tb == nullptr || !c.device) return false;
  auto t = tb->find(target);
  return t && t == c.device;
}

bool attribute_is(const Candidate& c, const Value& settings, const std::string& attribute,
                  const std::string& wanted) {
  Value v = c.device ? c.device->get(attribute) : Value();
  if (v.is_none()) v = settings.get(attribute);
  return v.is_str() && v.as_str() == wanted;
}

bool in_group(const Candidate& c, const Value& settings, const std::string& group) {
  for (const Value& source :
       {c.device ? c.device->get("groups") : Value(), settings.get("groups")}) {
    if (!source.is_list()) continue;
    for (const Value& g : source.as_list())
      if (g.is_str() && g.as_str() == group) return true;
  }
  return false;
}

// A device the clean files give settings for that no cleaner lists would be
// left out of the clean without a word, whichever way the clean then picks
// its devices: such a configuration is refused.
void check_devices_have_cleaners(const Value& config, const topology::Testbed* testbed,
                                 const std::string& where) {
  std::vector<Candidate> listed;
  for (const auto& [name, def] : config.at("cleaners").as_dict()) {
    (void)name;
    for (const Value& d : def.at("devices").as_list())
      listed.push_back({d.as_str(), testbed ? testbed->find(d.as_str()) : nullptr});
  }
  std::string missing;
  for (const auto& [name, settings] : config.at("devices").as_dict()) {
    (void)settings;
    const std::string device = name.as_str();
    bool covered = false;
    for (const auto& c : listed) covered = covered || same_device(c, device, testbed);
    if (!covered) missing += (missing.empty() ? "" : ", ") + name.repr();
  }
  if (!missing.empty())
    throw ValueError("no cleaner is defined for device(s) " + missing +
                     " of the clean configuration's devices section " + where);
}

}  // namespace

void apply_image_sets(const Value& config, const Value& image_sets,
                      const topology::Testbed* testbed) {
  if (image_sets.is_none() || (image_sets.is_dict() && image_sets.size() == 0)) return;
  if (!image_sets.is_dict())
    throw TypeError("image sets must be a mapping, not " + image_sets.type_name());
  for (const auto& [kind, targets] : image_sets.as_dict()) {
    bool known = false;
    for (const char* k : utils::IMAGE_KINDS) known = known || (kind.is_str() && kind.as_str() == k);
    if (!known) throw ValueError("unknown image kind " + kind.repr());
    if (!targets.is_dict())
      throw ValueError("image kind " + kind.repr() + " must map targets to images");
  }

  Value devices = config.at("devices");
  // Every device the configuration cleans: its device entries, then devices
  // that only a cleaner lists.
  std::vector<Candidate> candidates;
  auto add_candidate = [&](const std::string& key) {
    for (const auto& c : candidates)
      if (c.key == key) return;
    candidates.push_back({key, testbed ? testbed->find(key) : nullptr});
  };
  for (const auto& [name, settings] : devices.as_dict()) {
    (void)settings;
    add_candidate(name.as_str());
  }
  for (const auto& [name, def] : config.at("cleaners").as_dict()) {
    (void)name;
    for (const Value& d : def.at("devices").as_list()) add_candidate(d.as_str());
  }

  for (const char* kind : utils::IMAGE_KINDS) {
    Value targets = image_sets.get(kind);
    if (targets.is_none()) continue;
    const std::string k = kind;
    for (const auto& [target_value, images] : targets.as_dict()) {
      if (!target_value.is_str()) throw ValueError("image target " + target_value.repr());
      const std::string target = target_value.as_str();
      Value image_list = images.is_list() ? images.deep_copy() : Value::list({images});
      int selected = 0;
      for (const auto& c : candidates) {
        Value settings = devices.get(c.key, Value::dict());
        bool match = k == "device"  ? same_device(c, target, testbed)
                     : k == "group" ? in_group(c, settings, target)
                                    : attribute_is(c, settings, k, target);
        if (!match) continue;
        Value& entry = devices.as_dict().setdefault(c.key, Value::dict());
        if (entry.is_none()) entry = Value::dict();
        entry.set("images", image_list.deep_copy());
        ++selected;
        logger().debug("Images of device '{}' set by {} '{}': {}", c.key, k, target,
                       image_list.str());
      }
      if (selected == 0) {
        if (k == "device")
          throw ValueError("images are given for device '" + target +
                           "', which the clean configuration does not clean");
        logger().warning("No device of the clean configuration has {} '{}'; its images are unused",
                         k, target);
      }
    }
  }
}

PurgoFileLoader::PurgoFileLoader(std::shared_ptr<topology::Testbed> testbed)
    : testbed_(std::move(testbed)) {}

Value PurgoFileLoader::load(const std::vector<std::string>& clean_files,
                            const Value& image_sets) const {
  std::vector<CleanText> texts;
  for (const std::string& path : clean_files) texts.push_back({path, fileio::read_file(path)});
  return load_texts(texts, image_sets);
}

Value PurgoFileLoader::load_texts(const std::vector<CleanText>& clean_files,
                                  const Value& image_sets) const {
  Value merged = Value::dict();
  std::string named;
  for (const auto& [path, text] : clean_files) {
    named += (named.empty() ? "\"" : ", \"") + path + "\"";
    Value doc = written_out(yaml::load(text, {.filename = path}));
    if (doc.is_none()) continue;  // an empty file adds nothing
    check_document(doc, "in \"" + path + "\"");
    text_device_names(doc, "in \"" + path + "\"");
    korvo::utils::dicts::recursive_update(merged, doc);
  }
  // Clean files that define no cleaner at all are a mistake (an empty file, a
  // pipe read twice, a wrong file), not a request to clean nothing.
  if (!clean_files.empty() && !merged.contains("cleaners"))
    throw ValueError("no 'cleaners' section in the clean configuration (in " + named + ")");
  check_config(merged);
  check_devices_have_cleaners(merged, testbed_.get(), "(in " + named + ")");
  return finish(merged, image_sets);
}

Value PurgoFileLoader::load_mapping(const Value& config, const Value& image_sets) const {
  if (config.is_none()) return finish(Value::dict(), image_sets);
  if (!config.is_dict())
    throw TypeError("a clean configuration is loaded from a mapping, not " + config.type_name());
  Value copy = written_out(config.deep_copy());
  check_document(copy, "in the given clean configuration");
  text_device_names(copy, "in the given clean configuration");
  return finish(copy, image_sets);
}

Value PurgoFileLoader::finish(Value config, const Value& image_sets) const {
  check_config(config);
  apply_image_sets(config, image_sets, testbed_.get());
  return config;
}

}  // namespace korvo::clean::loader
