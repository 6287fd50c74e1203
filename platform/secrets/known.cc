// Secrets known by their value: the values a run was handed, their escaped
// forms, and the automaton that finds them all in one pass over a text.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/secrets/internal.h"
#include "platform/secrets/secrets.h"

extern char** environ;

namespace korvo::secrets {

namespace {

using detail::for_each_url;
using detail::hides;
using detail::is_blank;
using detail::is_option_word;

// The known secrets, matched all at once: a trie of every pattern with its
// failure links (each node links to the longest proper suffix of its text
// that is also a path of the trie), so that the text is read once, each
// character moving the state forward or along failure links whose total
// length is bounded by what was read.
class Automaton {
 public:
  explicit Automaton(const std::set<std::string>& patterns) {
    nodes_.emplace_back();
    for (const std::string& p : patterns) add(p);
    link();
  }

  // Where known secrets stand in `text`, as [begin, end) ranges in order,
  // those that touch or overlap joined.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      state = step(state, c);
      const std::uint32_t len = nodes_[state].longest;
      if (len == 0) continue;
      std::size_t begin = i + 1 - len;
      const std::size_t end = i + 1;
      while (!ranges.empty() && begin <= ranges.back().second) {
        begin = std::min(begin, ranges.back().first);
        ranges.pop_back();
      }
      ranges.emplace_back(begin, end);
    }
    return ranges;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> next;  // sorted by character
    std::int32_t fail = 0;
    std::uint32_t depth = 0;
    std::uint32_t longest = 0;  // the longest pattern that ends here, suffixes included
  };

  std::int32_t child(std::int32_t n, unsigned char c) const {
    if (n == 0) return root_[c];
    for (const auto& [ch, to] : nodes_[n].next)
      if (ch == c) return to;
    return -1;
  }

  std::int32_t step(std::int32_t state, unsigned char c) const {
    for (;;) {
      const std::int32_t to = child(state, c);
      if (to >= 0) return to;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  void add(const std::string& pattern) {
    std::int32_t n = 0;
    for (const char ch : pattern) {
      const auto c = static_cast<unsigned char>(ch);
      auto& edges = nodes_[n].next;
      auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                 [](const auto& e, unsigned char k) { return e.first < k; });
      if (it != edges.end() && it->first == c) {
        n = it->second;
        continue;
      }
      const auto fresh = static_cast<std::int32_t>(nodes_.size());
      const std::uint32_t depth = nodes_[n].depth + 1;
      edges.insert(it, {c, fresh});
      nodes_.emplace_back();
      nodes_.back().depth = depth;
      n = fresh;
    }
    nodes_[n].longest = static_cast<std::uint32_t>(pattern.size());
  }

  void link() {
    root_.fill(0);
    std::deque<std::int32_t> queue;
    for (const auto& [c, to] : nodes_[0].next) {
      root_[c] = to;
      queue.push_back(to);
    }
    while (!queue.empty()) {
      const std::int32_t n = queue.front();
      queue.pop_front();
      Node& node = nodes_[n];
      node.longest = std::max(node.longest, nodes_[node.fail].longest);
      for (const auto& [c, to] : node.next) {
        nodes_[to].fail = n == 0 ? 0 : step(node.fail, c);
        queue.push_back(to);
      }
    }
  }

  std::vector<Node> nodes_;
  std::array<std::int32_t, 256> root_{};
};

// `value` as it stands between the quotes of a JSON string, as the report
// and every JSON this system writes escape it.
std::string json_inside(std::string_view value) {
  const std::string quoted = nlohmann::json(std::string(value))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Every form an escaped text gives `value`: as the inside of a JSON string, of
// a literal between either quote and of a quoted command-line word; once more
// escaped, as a text quoted inside another ("{\"a\": \"x\\ny\"}").
void escaped_forms(const std::string& value, std::set<std::string>& out) {
  out.insert(value);
  const std::string json = json_inside(value);
  for (const std::string& once :
       {json, quoted_inside(value, '\''), quoted_inside(value, '"'), single_quoted_inside(value)}) {
    out.insert(once);
    out.insert(json_inside(once));
    out.insert(quoted_inside(once, '\''));
    out.insert(quoted_inside(once, '"'));
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The automaton of the moment, or none while nothing is known. Every text
// shown reads it, from any thread: constant-initialised, so that reading it
// never waits on a first-use guard (a child forked while another thread held
// one would wait forever). The automata built before stay alive: another
// thread may still be reading one, and a run builds only a few.
constinit std::atomic<const Automaton*> g_current{nullptr};

class KnownSecrets {
 public:
  static KnownSecrets& get() {
    static KnownSecrets* k = new KnownSecrets;  // never destroyed: logging outlives statics
    return *k;
  }

  void add(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (const std::string& v : values) {
      if (v.size() < MIN_KNOWN_LENGTH || v.find_first_not_of('*') == std::string::npos) continue;
      if (values_.insert(v).second) {
        order_.push_back(v);
        changed = true;
      }
    }
    if (changed) rebuild();
  }

  std::vector<std::string> values(std::size_t from) {
    std::lock_guard lock(mu_);
    if (from >= order_.size()) return {};
    return {order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end()};
  }

  void clear() {
    std::lock_guard lock(mu_);
    values_.clear();
    order_.clear();
    g_current.store(nullptr, std::memory_order_release);
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  void rebuild() {
    std::set<std::string> patterns;
    for (const std::string& v : values_) escaped_forms(v, patterns);
    built_.push_back(std::make_unique<Automaton>(patterns));
    g_current.store(built_.back().get(), std::memory_order_release);
  }

  std::mutex mu_;
  std::set<std::string> values_;
  std::vector<std::string> order_;  // values_ in the order they became known
  std::vector<std::unique_ptr<Automaton>> built_;
};

// The secrets a text holds by its parts: the password (or the lone token) of
// each URL's user part.
void url_secrets(std::string_view text, std::vector<std::string>& out) {
  for_each_url(text, [&](std::size_t start, std::size_t at, std::size_t) {
    if (at != std::string_view::npos) {
      const std::string_view user = text.substr(start, at);
      const std::size_t colon = user.find(':');
      const std::string_view secret =
          colon == std::string_view::npos ? user : user.substr(colon + 1);
      out.emplace_back(secret);
      // As a URL writes it, and as it is meant ("%40" for "@").
      std::string decoded;
      for (std::size_t i = 0; i < secret.size(); ++i) {
        if (secret[i] == '%' && i + 2 < secret.size() &&
            std::isxdigit(static_cast<unsigned char>(secret[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(secret[i + 2]))) {
          decoded +=
              static_cast<char>(std::stoi(std::string(secret.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          decoded += secret[i];
        }
      }
      if (decoded != secret) out.push_back(std::move(decoded));
    }
  });
}

// A secret value as it is known: whole, without the blanks around it, and
// line by line (a block scalar's lines may be shown one at a time).
void secret_value(std::string_view value, std::vector<std::string>& out) {
  out.emplace_back(value);
  out.emplace_back(trimmed(value));
  if (value.find('\n') == std::string_view::npos) return;
  for (std::size_t from = 0; from <= value.size();) {
    std::size_t nl = value.find('\n', from);
    if (nl == std::string_view::npos) nl = value.size();
    out.emplace_back(trimmed(value.substr(from, nl - from)));
    from = nl + 1;
  }
}

bool is_login_name(std::string_view key) {
  for (std::string_view login : {"username", "user", "login", "user_name", "login_name"})
    if (key == login) return true;
  return false;
}

void scalars_of(const Value& v, std::vector<std::string>& out,
                std::unordered_set<const void*>& seen) {
  if (v.is_str()) {
    secret_value(v.as_str(), out);
  } else if (v.is_int() || v.is_float()) {
    out.push_back(v.str());
  } else if (v.is_dict() || v.is_list() || v.is_tuple()) {
    if (!seen.insert(v.identity()).second) return;
    if (v.is_dict()) {
      // A login name beside a password ("credentials: {username: admin, ...}")
      // is no secret, and hiding it by value would hide it everywhere.
      for (const auto& [k, val] : v.as_dict())
        if (!is_login_name(k.str())) scalars_of(val, out, seen);
    } else {
      for (const Value& item : v.is_list() ? v.as_list() : v.as_tuple())
        scalars_of(item, out, seen);
    }
  }
}

void text_secrets(std::string_view text, std::vector<std::string>& out) {
  url_secrets(text, out);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string_view name = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (is_option_word(name) ? is_secret_option(name) : hides(name, value)) secret_value(value, out);
}

// One walk of remember_in(): the collections met, and the word rule's
// answer for each key met. A testbed or a clean file names the same few keys
// once per device, and the word rule costs more than the rest of the walk.
struct Walk {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<const void*> seen;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> secret_names;

  bool hides(const std::string& name, const Value& value) {
    auto at = secret_names.find(std::string_view(name));
    if (at == secret_names.end()) at = secret_names.emplace(name, names_secret(name)).first;
    // A name that names a secret is judged again with its value: the
    // working directory holding a path is not hidden.
    return at->second &&
           detail::hides(name, value.is_str() ? std::string_view(value.as_str()) : std::string_view());
  }
};

void secrets_in(const Value& v, std::vector<std::string>& out, Walk& walk) {
  if (v.is_str()) {
    text_secrets(v.as_str(), out);
    return;
  }
  if (!v.is_dict() && !v.is_list() && !v.is_tuple()) return;
  if (!walk.seen.insert(v.identity()).second) return;
  if (v.is_dict()) {
    for (const auto& [k, val] : v.as_dict()) {
      if (walk.hides(k.str(), val)) {
        std::unordered_set<const void*> inner;
        scalars_of(val, out, inner);
      } else {
        secrets_in(val, out, walk);
      }
    }
    return;
  }
  const auto& items = v.is_list() ? v.as_list() : v.as_tuple();
  // Only the first item after a secret option is known as its value: the
  // shape rules hide the words after it, which may be ordinary ones.
  bool first_value = false;
  for (const Value& item : items) {
    if (first_value) {
      std::unordered_set<const void*> inner;
      scalars_of(item, out, inner);
      first_value = false;
      continue;
    }
    first_value = item.is_str() && is_option_word(item.as_str()) &&
                  item.as_str().find('=') == std::string::npos && is_secret_option(item.as_str());
    secrets_in(item, out, walk);
  }
}

}  // namespace

void remember(const std::vector<std::string>& values) {
  std::vector<std::string> found;
  for (const std::string& v : values) secret_value(v, found);
  KnownSecrets::get().add(found);
}

void remember_in(const Value& value) {
  std::vector<std::string> found;
  Walk walk;
  secrets_in(value, found, walk);
  KnownSecrets::get().add(found);
}

void remember_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  bool first_value = false;
  for (const std::string& arg : args) {
    if (first_value) {
      secret_value(arg, found);
      first_value = false;
      continue;
    }
    first_value =
        is_option_word(arg) && arg.find('=') == std::string::npos && is_secret_option(arg);
    text_secrets(arg, found);
  }
  KnownSecrets::get().add(found);
}

void remember_environment() {
  std::vector<std::string> found;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (hides(entry.substr(0, eq), entry.substr(eq + 1))) secret_value(entry.substr(eq + 1), found);
    url_secrets(entry.substr(eq + 1), found);
  }
  KnownSecrets::get().add(found);
}

std::size_t known_count() { return KnownSecrets::get().count(); }

std::vector<std::string> known_values(std::size_t from) { return KnownSecrets::get().values(from); }

void forget_known() { KnownSecrets::get().clear(); }

std::string mask_known(std::string_view text) {
  const Automaton* a = g_current.load(std::memory_order_acquire);
  if (!a) return std::string(text);
  const auto ranges = a->find(text);
  if (ranges.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(at, begin - at));
    out += MASK;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace korvo::secrets
