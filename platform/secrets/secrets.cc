// The masking helpers: known values first, over the whole text, then the
// shape rules; trees, keys and argument lists; safe path components.
#include "platform/secrets/secrets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/secrets/internal.h"

namespace korvo::secrets {

namespace {

using detail::hides;
using detail::is_option_word;
using detail::shapes_masked;

class Masked final : public Object {
 public:
  std::string type_name() const override { return "masked"; }
  std::string repr() const override { return MASK; }
  std::string str() const override { return MASK; }
};

const Value& masked() {
  static const Value m = Value::object(std::make_shared<Masked>());
  return m;
}

// mask_assignment over a text whose known values are hidden already.
std::string assignment_masked(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return shapes_masked(text);
  const std::string_view name = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  return std::string(text.substr(0, eq + 1)) +
         (hides(name, value) ? std::string(MASK) : shapes_masked(value));
}

// A text of a tree as it may be shown: its known values hidden, then a
// "name=value" text (a single word before the "=", as in an override or an
// option) masked by its name, and any other text by the shape rules when
// `shapes` says so (a value; a mapping's key is a name, not a sentence).
std::string shown_text(std::string_view text, bool shapes) {
  std::string known = mask_known(text);
  const std::size_t eq = known.find('=');
  if (eq != std::string::npos && eq > 0 && known.find_first_of(" \t\r\n") > eq)
    return assignment_masked(known);
  return shapes ? shapes_masked(known) : known;
}

// Masks a text leaf as shown_text does. False when `v` is no text or shows
// no secret.
bool mask_text_leaf(Value& v) {
  if (!v.is_str()) return false;
  std::string shown = shown_text(v.as_str(), true);
  if (shown == v.as_str()) return false;
  v = Value(std::move(shown));
  return true;
}

// A mapping's key as it may be shown, none when it shows as it is: a text as
// shown_text shows a key, a number by its text, a tuple item by item.
std::optional<Value> shown_key(const Value& key) {
  if (key.is_str()) {
    std::string shown = shown_text(key.as_str(), false);
    if (shown == key.as_str()) return std::nullopt;
    return Value(std::move(shown));
  }
  if (key.is_int() || key.is_float()) {
    const std::string text = key.str();
    std::string shown = mask_known(text);
    if (shown == text) return std::nullopt;
    return Value(std::move(shown));
  }
  if (!key.is_tuple()) return std::nullopt;
  List items = key.as_tuple();
  bool changed = false;
  for (Value& item : items) {
    if (std::optional<Value> shown = shown_key(item)) {
      item = std::move(*shown);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return Value::tuple(std::move(items));
}

// Replaces the keys of `d` that show a secret by their shown form, in place
// and in order. Two keys may show alike ("***"): a later one is told apart by
// a number ("*** (2)"), never merged into the first, and a key that showed as
// it was keeps its text.
void mask_keys(Dict& d) {
  // Most mappings show every key as it is: they are walked once, not copied.
  std::vector<std::optional<Value>> shown;
  std::size_t i = 0;
  for (const auto& entry : d) {
    if (std::optional<Value> key = shown_key(entry.first)) {
      shown.resize(d.size());
      shown[i] = std::move(key);
    }
    ++i;
  }
  if (shown.empty()) return;
  std::vector<Dict::Entry> entries = d.entries();
  Dict kept;
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (!shown[k]) kept.set(entries[k].first, Value());
  d.clear();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    Value key = shown[k] ? std::move(*shown[k]) : std::move(entries[k].first);
    if (shown[k]) {
      const std::string base = key.str();
      for (int n = 2; d.contains(key) || kept.contains(key); ++n)
        key = Value(base + " (" + std::to_string(n) + ")");
    }
    d.set(key, std::move(entries[k].second));
  }
}

void mask_in_place(const Value& v, std::unordered_set<const void*>& seen) {
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return;
  if (!seen.insert(v.identity()).second) return;
  if (v.is_dict()) {
    for (auto& [k, val] : v.as_dict()) {
      if (hides(k.str(), val.is_str() ? std::string_view(val.as_str()) : std::string_view()))
        val = masked();
      else if (!mask_text_leaf(val))
        mask_in_place(val, seen);
    }
    mask_keys(v.as_dict());
  } else if (v.is_list()) {
    // ["--password", X]: the items after a secret-looking option are its
    // value, the first one even when it starts with a dash.
    bool masking = false;
    bool first_value = false;
    for (Value& item : v.as_list()) {
      const bool option = item.is_str() && is_option_word(item.as_str());
      if (masking && (first_value || !option)) {
        item = masked();
        first_value = false;
        continue;
      }
      masking = first_value =
          option && item.as_str().find('=') == std::string::npos && is_secret_option(item.as_str());
      if (!mask_text_leaf(item)) mask_in_place(item, seen);
    }
  } else {
    // Tuples cannot change, but the mappings they hold can.
    for (const Value& item : v.as_tuple()) mask_in_place(item, seen);
  }
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  return detail::url_credentials_masked(mask_known(text));
}

std::vector<std::string> mask_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool masking = false;
  bool first_value = false;
  for (const std::string& given : args) {
    // Known values first, over the whole word: a value glued to its option
    // ("-pHunter2") or holding "=" is hidden before the word is read.
    std::string arg = mask_known(given);
    // The word right after a secret option is its value even when it starts
    // with a dash: a token may well begin with one.
    if (masking && (first_value || !is_option_word(arg))) {
      out.emplace_back(MASK);
      first_value = false;
      continue;
    }
    masking = false;
    const std::size_t eq = arg.find('=');
    if (is_option_word(arg) && eq == std::string::npos) {
      masking = first_value = is_secret_option(arg);
      out.push_back(std::move(arg));
    } else if (is_option_word(arg) && is_secret_option(std::string_view(arg).substr(0, eq))) {
      out.push_back(arg.substr(0, eq + 1) + MASK);
    } else {
      out.push_back(assignment_masked(arg));
    }
  }
  return out;
}

std::string mask_command_text(std::string_view text) { return shapes_masked(mask_known(text)); }

std::string mask_text(std::string_view name, std::string_view value) {
  return hides(name, value) ? std::string(MASK) : mask_command_text(value);
}

std::string mask_assignment(std::string_view text) { return assignment_masked(mask_known(text)); }

std::string mask_setting(std::string_view text) {
  std::string known = mask_known(text);
  if (known.find('=') == std::string::npos && names_secret(known)) return MASK;
  return assignment_masked(known);
}

Value mask_secrets(const Value& value) {
  if (value.is_str()) {
    Value copy = value;
    mask_text_leaf(copy);
    return copy;
  }
  if (!value.is_dict() && !value.is_list() && !value.is_tuple()) return value;
  Value copy = value.deep_copy();
  std::unordered_set<const void*> seen;
  mask_in_place(copy, seen);
  return copy;
}

Value mask_value(std::string_view name, const Value& value) {
  return hides(name, value.is_str() ? std::string_view(value.as_str()) : std::string_view())
             ? masked()
             : mask_secrets(value);
}

void scrub_process_arguments(int argc, char** argv) {
  if (argc <= 0 || !argv) return;
  const std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> shown = mask_arguments(args);
  for (int i = 0; i < argc; ++i) {
    if (shown[i] == args[i]) continue;
    // The kernel shows the argument area as it is now: the masked word goes
    // where the secret was, cut to its length, and NULs fill the rest.
    const std::size_t room = args[i].size();
    const std::size_t n = std::min(room, shown[i].size());
    std::memcpy(argv[i], shown[i].data(), n);
    std::memset(argv[i] + n, 0, room - n);
  }
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace korvo::secrets
