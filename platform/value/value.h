// Dynamic values: configuration, fragments, report records, option values and
// messages are trees of one type with the semantics of a dynamic language's
// objects (reference semantics for containers, value semantics for scalars).
// Stand-in for the host framework's dynamic values.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace korvo {

class Value;
class Dict;

enum class Kind {
  None,
  Bool,
  Int,
  Float,
  Str,
  Dict,
  List,
  Tuple,
  Set,
  Bytes,
  Timestamp,
  Object,
};

// A date (has_time false) or a date and time, as YAML timestamps load.
struct Timestamp {
  int year = 1970, month = 1, day = 1;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;  // set when the text named a zone
  bool operator==(const Timestamp&) const = default;
  std::string isoformat() const;
};

// An opaque object carried inside a tree (a device, an error). It is never
// transportable; its text form and type name come from the object itself.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string type_name() const = 0;
  virtual std::string repr() const;
  virtual std::string str() const { return repr(); }
};

using List = std::vector<Value>;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Value(T i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Timestamp t) : v_(t) {}

  // Containers. `type_name` marks a specialised kind ("OrderedDict", "AttrDict"):
  // it behaves as a mapping (or list) but is not the plain kind.
  static Value dict(std::string type_name = "dict");
  static Value dict(std::initializer_list<std::pair<Value, Value>> items);
  static Value list(std::string type_name = "list");
  static Value list(std::initializer_list<Value> items);
  static Value list(List items);
  static Value tuple(List items = {});
  static Value set(std::initializer_list<Value> items = {});
  static Value set(const List& items);  // duplicates dropped, first one kept
  static Value bytes(std::string data);
  static Value object(std::shared_ptr<Object> obj);

  Kind kind() const noexcept;
  // The kind's name as users see it: "NoneType", "bool", "int", "float", "str",
  // "dict", "list", "tuple", "set", "bytes", "date", "datetime", or the
  // specialised container's or the object's own name.
  std::string type_name() const;

  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_number() const noexcept { return is_bool() || is_int() || is_float(); }
  bool is_str() const noexcept { return kind() == Kind::Str; }
  bool is_dict() const noexcept { return kind() == Kind::Dict; }  // any mapping kind
  bool is_list() const noexcept { return kind() == Kind::List; }  // any list kind
  bool is_plain_dict() const noexcept;
  bool is_plain_list() const noexcept;
  bool is_tuple() const noexcept { return kind() == Kind::Tuple; }
  bool is_set() const noexcept { return kind() == Kind::Set; }
  bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  bool is_timestamp() const noexcept { return kind() == Kind::Timestamp; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  // none, bool, int, float or str.
  bool is_scalar() const noexcept { return kind() <= Kind::Str; }
  // Usable as a dict key (scalars, tuples of hashables, bytes, timestamps).
  bool is_hashable() const noexcept;

  // Accessors raise TypeError for the wrong kind.
  bool as_bool() const;
  std::int64_t as_int() const;  // bool or int
  double as_float() const;      // bool, int or float
  const std::string& as_str() const;
  Dict& as_dict() const;
  List& as_list() const;
  const List& as_tuple() const;
  const List& as_set() const;  // unique elements, insertion ordered
  const std::string& as_bytes() const;
  const Timestamp& as_timestamp() const;
  const std::shared_ptr<Object>& as_object() const;
  template <typename T>
  std::shared_ptr<T> object_as() const {
    return is_object() ? std::dynamic_pointer_cast<T>(as_object()) : nullptr;
  }

  // Dict shortcuts (TypeError on a non-dict).
  bool contains(const Value& key) const;
  Value& operator[](const Value& key);      // inserts none when missing
  const Value& at(const Value& key) const;  // KeyError when missing
  Value get(const Value& key, Value dflt = {}) const;
  void set(const Value& key, Value value) const;
  // Sequence shortcuts: list, tuple (IndexError when out of range; negative
  // positions count from the end), and the size of any container or text.
  const Value& at(std::int64_t index) const;  // a key when the value is a dict
  Value& item(std::int64_t index) const;
  void append(Value v) const;
  std::size_t size() const;

  // Identity of the container (or object) behind the handle; null for scalars.
  const void* identity() const noexcept;

  bool truthy() const noexcept;
  explicit operator bool() const = delete;  // say truthy() where it is meant

  Value deep_copy() const;
  Value shallow_copy() const;

  // Text form: texts as themselves, floats in shortest round-trip form,
  // None/True/False, containers in their literal form.
  std::string str() const;
  // Literal form: texts quoted and escaped.
  std::string repr() const;
  // Pretty multi-line literal form for log dumps (fits `width` columns where it
  // can); a text longer than QUOTE_LIMIT bytes shows cut (errors.h).
  std::string pformat(int width = 80) const;

  std::size_t hash() const;  // TypeError for an unhashable value

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  friend class Dict;
  struct ListHolder;
  struct TupleHolder;
  struct SetHolder;
  struct BytesHolder;
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<Dict>, std::shared_ptr<ListHolder>,
                               std::shared_ptr<TupleHolder>, std::shared_ptr<SetHolder>,
                               std::shared_ptr<BytesHolder>, Timestamp, std::shared_ptr<Object>>;
  Storage v_;
};

// Same container (or object) behind both handles; scalars are never the same.
bool same(const Value& a, const Value& b) noexcept;

// Marks a container as being walked for as long as the guard lives, so that a
// walk that meets the container again inside itself (a cycle) can tell,
// instead of recursing until the stack runs out. On a cycle the guard has not
// entered, and the mark stays the outer walk's.
class CycleGuard {
 public:
  // The containers a walk is inside of, by identity.
  using Active = std::unordered_set<const void*>;

  CycleGuard(Active& active, const Value& container)
      : active_(active), id_(container.identity()), entered_(active_.insert(id_).second) {}
  ~CycleGuard() {
    if (entered_) active_.erase(id_);
  }
  CycleGuard(const CycleGuard&) = delete;
  CycleGuard& operator=(const CycleGuard&) = delete;

  // False when the container was being walked already: it holds itself.
  bool entered() const { return entered_; }

 private:
  Active& active_;
  const void* id_;
  bool entered_;
};

// Ordering for sorting: numbers by value, texts by code point, sequences
// lexicographically. Raises TypeError for kinds that do not order.
bool less(const Value& a, const Value& b);

// Makes every path of `root` hold containers of its own, in place: a dict or
// list that a second path also reaches (a YAML alias) is replaced on that path
// by a copy, so an edit through one path never shows through another and the
// tree reads as if written out in full. A container that holds itself stays a
// cycle. Costs one walk (and no copy) when nothing is shared.
void unshare(const Value& root);

// Floats in the shortest text that reads back the same ("2.0", "1e-05", "inf").
std::string format_float(double d);
// A text in literal form ('it''s' rules: single quotes unless it holds one).
std::string quote_str(std::string_view s);
// A text between single quotes whatever it holds, as a command line is shown:
// a quote or backslash escaped with a backslash, control characters and DEL
// as escapes, every other byte as it is.
std::string single_quoted(std::string_view s);
// What stands between the quotes of `s`'s literal form when the literal is
// written between `quote` quotes (' or "): the text as quote_str() escapes it,
// without the quotes. A literal of a longer text that holds `s` (any quote)
// holds one of the two.
std::string quoted_inside(std::string_view s, char quote);
// What stands between the quotes of single_quoted(s).
std::string single_quoted_inside(std::string_view s);

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

// Insertion-ordered mapping with keys compared by value (1, 1.0 and True are one
// key). Assigning an existing key keeps its position. Erasing is amortised
// constant time: an erased entry stays behind as a tombstone that iteration
// skips, and the tombstones are compacted away once they outnumber the live
// entries, so erasing many keys one by one stays linear overall.
class Dict {
 public:
  using Entry = std::pair<Value, Value>;

  // Walks the live entries in insertion order (tombstones skipped).
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;
    using Owner = std::conditional_t<Const, const Dict*, Dict*>;

    Iter() = default;
    Iter(Owner d, std::size_t i) : d_(d), i_(i) { skip_forward(); }
    operator Iter<true>() const { return Iter<true>(d_, i_); }  // NOLINT: as vector's

    reference operator*() const { return d_->entries_[i_]; }
    pointer operator->() const { return &d_->entries_[i_]; }
    Iter& operator++() {
      ++i_;
      skip_forward();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    Iter& operator--() {
      do --i_;
      while (d_->dead(i_));
      return *this;
    }
    Iter operator--(int) {
      Iter old = *this;
      --*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_ && a.d_ == b.d_; }
    friend bool operator!=(const Iter& a, const Iter& b) { return !(a == b); }

   private:
    void skip_forward() {
      while (i_ < d_->entries_.size() && d_->dead(i_)) ++i_;
    }
    Owner d_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  explicit Dict(std::string type_name = "dict") : type_name_(std::move(type_name)) {}

  const std::string& type_name() const { return type_name_; }
  std::size_t size() const { return entries_.size() - dead_count_; }
  bool empty() const { return size() == 0; }

  Value* find(const Value& key);
  const Value* find(const Value& key) const;
  bool contains(const Value& key) const { return find(key) != nullptr; }
  const Value& at(const Value& key) const;  // KeyError
  Value& at(const Value& key);
  Value get(const Value& key, Value dflt = {}) const;
  Value& operator[](const Value& key);  // inserts none when missing
  // Stores value under key; returns true when the key is new (appended last).
  bool set(const Value& key, Value value);
  Value& setdefault(const Value& key, Value dflt);
  bool erase(const Value& key);
  Value pop(const Value& key);  // KeyError
  void clear();
  // Adds every entry of other, in its order (later wins).
  void update(const Dict& other);

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, entries_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }
  // A snapshot of the live entries, in order.
  std::vector<Entry> entries() const;
  std::vector<Value> keys() const;

 private:
  std::size_t lookup(const Value& key) const;  // npos when missing
  // lookup() that also leaves, on a miss, the key's hash for append_new().
  std::size_t lookup_or_hash(const Value& key, std::size_t& hash) const;
  std::size_t lookup_hashed(const Value& key, std::size_t hash) const;
  Value& append_new(const Value& key, Value value, std::size_t hash);
  void reindex();
  // Takes the entry at `i` out; returns its value.
  Value remove_at(std::size_t i);
  void compact();
  bool dead(std::size_t i) const { return dead_count_ != 0 && dead_[i] != 0; }

  std::string type_name_;
  std::vector<Entry> entries_;
  // Built once the dict grows beyond a handful of entries; maps key to the
  // position of a live entry.
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index_;
  // Tombstone flags, parallel to entries_ while any entry is dead (a dict
  // with tombstones always has its index, so lookups never meet them).
  std::vector<std::uint8_t> dead_;
  std::size_t dead_count_ = 0;
};

}  // namespace korvo

template <>
struct std::hash<korvo::Value> {
  std::size_t operator()(const korvo::Value& v) const { return v.hash(); }
};
