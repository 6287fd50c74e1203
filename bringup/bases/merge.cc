// The testbed name alias and the merge of the user's content into the
// orchestrator's testbed configuration: the user's side wins every leaf, keys
// only the orchestrator produced stay, and logical devices that did not become
// actual devices are not carried over.
//
// What the merge takes from the user lands in lab_map as a copy of its own.
// Testbed files share subtrees through YAML anchors, on either side: a user's
// subtree laid into lab_map by handle would be reached again through another
// path of lab_map by a later merge step, the static overlay or the
// mini-clean, changing the user's testbed behind its back and possibly
// making a subtree hold itself, which no testbed file can represent.
#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "bringup/bases/bases.h"
#include "bringup/bases/walk.h"
#include "platform/raii/raii.h"
#include "platform/secrets/secrets.h"

namespace korvo::bringup::bases {

using detail::lookup;
using detail::mapping;

void BringUpWorkerBase::_testbed_name_alias_processing(const Value& logical_lab_map) {
  logger().debug("Doing testbed name/alias processing ...");
  const Value* testbed = lookup(logical_lab_map, "testbed", "logical_lab_map");
  Dict* section = testbed ? &mapping(*testbed, "testbed") : nullptr;
  const Value* name_p = section ? section->find("name") : nullptr;
  if (name_p == nullptr) {
    logger().debug("No testbed name found in logical config.");
    return;
  }
  const Value name = *name_p;
  const Value alias = section->get("alias");
  if (!alias.truthy())
    section->set("alias", name);
  else if (alias != name)
    logger().warning("Removing name {} from testbed config.", name.str());
  section->erase("name");
}

struct BringUpWorkerBase::MergeSets {
  std::unordered_set<Value, ValueHash> logical;
  std::unordered_set<Value, ValueHash> actual;
  bool built = false;
};

namespace {

const List& names_of(const Value& v, const char* what) {
  if (v.is_list()) return v.as_list();
  if (v.is_tuple()) return v.as_tuple();
  if (v.is_set()) return v.as_set();
  throw TypeError(std::string(what) + " is " + v.type_name() + ", not a list");
}

// A value as the merge's messages show it: hidden whole under a secret-named
// key, with secret-named keys inside it masked.
Value shown(const Value& key, const Value& v) {
  return key.is_none() ? secrets::mask_secrets(v) : secrets::mask_value(key.str(), v);
}

}  // namespace

void BringUpWorkerBase::_merge_lab_maps(const MergeArgs& args) {
  const bool top = args.path.empty();
  std::shared_ptr<MergeSets> own_sets;
  raii::ScopeExit forget([&] {
    if (own_sets && merge_sets_ == own_sets) merge_sets_.reset();
  });
  if (top) {
    logger().debug("Merging orchestrator-generated content into testbed topology ...");
    own_sets = std::make_shared<MergeSets>();
    merge_sets_ = own_sets;
  }
  const Value& from = args.from_items;
  const Value& to = args.to_items;
  // Merging a mapping into itself changes nothing, and must not walk a
  // mapping while it is being written.
  if (same(from, to)) return;
  const bool from_map = from.is_dict();
  const bool to_map = to.is_dict();
  if (from_map && to_map) {
    const bool skip_rule = args.path == "/devices" || args.path == "/topology";
    std::shared_ptr<MergeSets> sets;
    if (skip_rule) {
      sets = merge_sets_;
      if (!sets) sets = std::make_shared<MergeSets>();  // a call from outside a merge
      if (!sets->built) {
        sets->built = true;
        for (const Value& n : names_of(this->logical_devices, "logical_devices"))
          sets->logical.insert(n);
        for (const Value& n : names_of(this->actual_devices, "actual_devices"))
          sets->actual.insert(n);
      }
    }
    Dict& target = to.as_dict();
    for (const auto& [key_ref, value_ref] : from.as_dict()) {
      // Copies: the destination may grow while the user's side is walked.
      const Value key = key_ref;
      const Value value = value_ref;
      if (skip_rule && sets->logical.count(key) && !sets->actual.count(key)) continue;
      const Value* existing = target.find(key);
      if (existing == nullptr) {
        target.set(key, value.deep_copy());
        continue;
      }
      this->_merge_lab_maps({.from_items = value,
                             .to_items = *existing,
                             .from_items_parent = from,
                             .to_items_parent = to,
                             .path = fmt::format("{}/{}", args.path, key.str()),
                             .key = key});
    }
    return;
  }
  if (from_map != to_map) {
    throw TypeError(fmt::format("Invalid testbed YAML data, path={}, from={}, to={}.", args.path,
                                shown(args.key, from).pformat(), shown(args.key, to).pformat()));
  }
  if (to.truthy() && to != from) {
    logger().warning(
        "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new "
        "value={}.",
        args.path, shown(args.key, to).str(), shown(args.key, from).str());
  }
  mapping(args.to_items_parent, "to_items_parent").set(args.key, from.deep_copy());
}

}  // namespace korvo::bringup::bases
