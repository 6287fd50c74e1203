/*
 * Turns YAML text into Values and Values back into YAML text, with libyaml doing the parsing and
 * the emitting. On load, each libyaml event becomes a finished node or opens a frame on a stack; a
 * finished node is handed to the frame on top, and a closed frame becomes a node for the one
 * below, until the document's root is left. Aliases reuse the value stored for their anchor, and
 * their expanded size is charged against limits as they are met. On dump, a first pass over the
 * tree checks it, fixes the order of mapping entries and names shared containers; a second pass
 * emits events from those records, so the passes must run in that order for each document.
 */
#include "platform/yaml/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/fileio/fileio.h"
#include "platform/yaml/resolver.h"

namespace korvo::yaml {

namespace {

// ---------------------------------------------------------------------------
// Error text: "context / mark / problem / mark", marks 1-based, a context mark
// left out when it is the problem's own place.

struct Mark {
  std::size_t line = 0, column = 0;  // 0-based, as libyaml counts
};

Mark to_mark(const yaml_mark_t& m) { return {m.line, m.column}; }

[[noreturn]] void fail(const std::string& filename, std::string_view context,
                       std::optional<Mark> context_mark, std::string_view problem,
                       std::optional<Mark> problem_mark) {
  auto where = [&](const Mark& m) {
    return fmt::format("  in \"{}\", line {}, column {}", filename, m.line + 1, m.column + 1);
  };
  std::vector<std::string> lines;
  if (!context.empty()) lines.emplace_back(context);
  // With a problem text and both marks equal, the place is printed once, after the problem; if
  // either is missing, the context mark stays, as nothing else would give the place.
  if (context_mark &&
      (problem.empty() || !problem_mark || context_mark->line != problem_mark->line ||
       context_mark->column != problem_mark->column))
    lines.push_back(where(*context_mark));
  if (!problem.empty()) lines.emplace_back(problem);
  if (problem_mark) lines.push_back(where(*problem_mark));
  throw YAMLError(fmt::format("{}", fmt::join(lines, "\n")));
}

// Line and column (in characters) of a byte offset, for reader errors, which
// libyaml reports by offset only.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  // UTF-8 continuation bytes (10xxxxxx) add no column, so an offset of 3 into "éa" in UTF-8, two
  // bytes and one, gives column 2. An offset past the end stops at the end of the text.
  Mark m;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// ---------------------------------------------------------------------------
// RAII for libyaml objects.

struct Parser {
  yaml_parser_t p;
  // When initialization fails the constructor throws, so the destructor does not run on a parser
  // that was never set up. Copying is deleted because two copies would free the same libyaml
  // buffers.
  Parser() {
    if (!yaml_parser_initialize(&p)) throw YAMLError("cannot initialize the YAML parser");
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  // Zeroed bytes read as YAML_NO_EVENT, for which yaml_event_delete frees nothing, so the
  // destructor also works when parsing fails before an event is filled in.
  Event() { std::memset(&e, 0, sizeof e); }
  ~Event() { yaml_event_delete(&e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// ---------------------------------------------------------------------------
// Constructor: events to Values.

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

enum class NodeKind { Scalar, Sequence, Mapping };

const char* node_id(NodeKind k) {
  switch (k) {
    case NodeKind::Scalar:
      return "scalar";
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "mapping";
  }
  return "node";
}

// What a node costs once a run has unshared and written it out, beside the
// bytes of its scalars: memory for the value and its place in a container,
// and indentation for each level it sits below the node that holds it.
constexpr std::size_t NODE_COST = 64;
constexpr std::size_t INDENT_COST = 2;

// A finished node on its way to the collection that holds it. size and bytes describe the node
// together with everything below it, with aliases counted as if copied out.
struct Node {
  Value value;
  NodeKind kind = NodeKind::Scalar;
  Mark start;
  std::size_t size = 1;           // nodes it stands for once aliases are expanded
  bool merge_key = false;         // a plain "<<" (meaningful only as a key)
  std::size_t bytes = NODE_COST;  // its written-out size, indented from its own column
};

// Decides how children are gathered: Seq appends to the list at once, Map and Set collect key and
// value pairs, Omap and Pairs collect whole items. The last four are turned into their value when
// the collection ends.
enum class Coll { Seq, Map, Set, Omap, Pairs };

// A collection whose end event has not come yet. size and bytes start with the collection's own
// cost and grow with each child that finish attaches.
struct Frame {
  NodeKind kind;
  Coll coll;
  Value value;  // the container aliases share
  Mark start;
  std::string anchor;
  std::size_t size = 1;
  std::size_t bytes = NODE_COST;
  // Empty while a mapping waits for a key, and set while it waits for that key's value; this is
  // the whole state of the key and value alternation.
  std::optional<Node> key;
  // Held back until the end of the mapping, since a "<<" may come after keys that must still
  // override what it merges in.
  std::vector<std::pair<Value, Value>> pairs;
  std::vector<Value> merged;  // mappings merged in, in the order their entries apply
  std::vector<Node> items;    // omap / pairs entries
};

// What an alias gets. An entry is made when its node starts, and stays incomplete while a
// collection is open, which is how an alias to an enclosing node is told from an undefined one.
struct Anchor {
  Value value;
  NodeKind kind;
  std::size_t size = 1;
  bool complete = false;
  std::size_t bytes = NODE_COST;
};

// "tag:yaml.org,2002:int" gives "int". A tag without the prefix gives an empty name, which matches
// no constructor and so ends in the error for unknown tags.
std::string short_tag(const std::string& tag) {
  if (tag.rfind(kTagPrefix, 0) == 0) return tag.substr(std::strlen(kTagPrefix));
  return {};
}

class Constructor {
 public:
  // The byte limit is ratio times text size plus base: a ratio of 10, a text of 1000 bytes and a
  // base of 5000 allow 15000. The sums saturate, so huge options mean a huge limit and not a
  // wrapped, tiny one. Text and options are borrowed and must outlive the object.
  Constructor(std::string_view text, const LoadOptions& options)
      : text_(text),
        options_(options),
        max_alias_bytes_(saturating_add(saturating_mul(options.alias_bytes_ratio, text.size()),
                                        options.alias_bytes_base)) {}

  // Every document; stops after the first when `single` (and then refuses a
  // second one).
  std::vector<Value> run(bool single) {
    Parser parser;
    // libyaml keeps a pointer to this input and copies none of it up front, so the text must stay
    // alive until the loop ends.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
    std::vector<Value> docs;
    std::optional<Mark> first_doc;
    for (;;) {
      // One event per turn, freed at the end of the turn. The anchor, tag and text pointers die
      // with it, so the handlers copy what they keep.
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) parser_error(parser.p);
      const yaml_event_t& e = ev.e;
      Mark start = to_mark(e.start_mark);
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return docs;
        case YAML_DOCUMENT_START_EVENT:
          if (single && first_doc)
            fail(options_.filename, "expected a single document in the stream", first_doc,
                 "but found another document", start);
          if (!first_doc) first_doc = start;
          // Anchors belong to one document, so a later one may reuse a name and cannot alias into
          // an earlier one. The alias totals are not reset here: the limits cover the whole
          // stream.
          anchors_.clear();
          anchor_marks_.clear();
          root_.reset();
          break;
        case YAML_DOCUMENT_END_EVENT:
          // A document that left no root counts as null, so the result has one value for each
          // document.
          docs.push_back(root_ ? root_->value : Value());
          root_.reset();
          break;
        case YAML_ALIAS_EVENT:
          alias(reinterpret_cast<const char*>(e.data.alias.anchor), start);
          break;
        case YAML_SCALAR_EVENT:
          scalar(e, start);
          break;
        case YAML_SEQUENCE_START_EVENT:
          start_collection(NodeKind::Sequence, e.data.sequence_start.anchor,
                           e.data.sequence_start.tag, start);
          break;
        case YAML_MAPPING_START_EVENT:
          start_collection(NodeKind::Mapping, e.data.mapping_start.anchor, e.data.mapping_start.tag,
                           start);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          end_collection();
          break;
      }
    }
  }

 private:
  [[noreturn]] void parser_error(const yaml_parser_t& p) {
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        throw YAMLError("out of memory while parsing YAML");
      case YAML_READER_ERROR: {
        std::string problem = p.problem ? p.problem : "cannot read the input";
        // libyaml sets -1 when there is no offending byte or character to show; otherwise it is
        // added in hex, as in " #x07" for the value 7.
        if (p.problem_value != -1)
          problem += fmt::format(" #x{:02X}", static_cast<unsigned>(p.problem_value));
        fail(options_.filename, {}, std::nullopt, problem, mark_at_offset(text_, p.problem_offset));
      }
      default: {
        std::optional<Mark> cm;
        // The context mark is used only along with a context text, so an error without one prints
        // a single place.
        if (p.context) cm = to_mark(p.context_mark);
        fail(options_.filename, p.context ? p.context : "", cm,
             p.problem ? p.problem : "invalid YAML", to_mark(p.problem_mark));
      }
    }
  }

  [[noreturn]] void construct_error(std::string_view problem, const Mark& mark,
                                    std::string_view context = {},
                                    std::optional<Mark> context_mark = std::nullopt) {
    fail(options_.filename, context, context_mark, problem, mark);
  }

  // Node counts stop at one above the limit, which stands for "too many". With a limit of 100 the
  // cap is 101, so 60 + 50 gives 101 and still fails the check in alias, while repeated sums
  // cannot grow on.
  std::size_t add_sizes(std::size_t a, std::size_t b) const {
    const std::size_t cap = options_.max_alias_nodes + 1;
    return (a >= cap || b >= cap || a + b >= cap) ? cap : a + b;
  }

  // The room left is compared before adding, since an unsigned sum that wrapped would look small
  // and pass the limit.
  static std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
  }
  static std::size_t saturating_mul(std::size_t a, std::size_t b) {
    return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
  }

  // `node` written out `levels` levels deeper than its own column.
  static std::size_t placed_bytes(const Node& node, std::size_t levels) {
    // Moving a node deeper indents each node in it, not just the first: a list of three scalars
    // has size 4, so one level more adds 4 * 2 = 8 bytes.
    return saturating_add(node.bytes, saturating_mul(node.size, levels * INDENT_COST));
  }

  // Must run before register_anchor, which would replace the earlier entry without a word. It also
  // keeps an open collection's entry in place until end_collection completes it.
  void check_anchor_free(const char* anchor, const Mark& start) {
    if (anchor && anchors_.count(anchor))
      construct_error("second occurrence", start,
                      fmt::format("found duplicate anchor '{}'; first occurrence", anchor),
                      anchor_marks_[anchor]);
  }

  void register_anchor(const char* anchor, const Mark& start, Anchor a) {
    if (!anchor) return;
    anchors_[anchor] = std::move(a);
    anchor_marks_[anchor] = start;
  }

  // Puts the anchored value where the alias stands, as if the node had been read again. An
  // undefined or still open anchor is refused first, then both totals are charged, and the node is
  // attached last, so nothing over a limit enters the tree.
  void alias(const char* name, const Mark& start) {
    auto it = anchors_.find(name);
    if (it == anchors_.end())
      construct_error(fmt::format("found undefined alias '{}'", name), start);
    const Anchor& a = it->second;
    if (!a.complete)
      construct_error(
          fmt::format("found recursive alias '{}' (it refers to a node that encloses it)", name),
          start);
    Node node{a.value, a.kind, start, a.size, false, a.bytes};
    // The full expanded size is charged each time. If &a lists ten scalars its size is 11; &b
    // listing *a ten times adds 110 and has size 111; &c listing *b ten times adds 1110. Nested
    // aliases thus reach the limit after a few levels, though little memory has been used.
    alias_nodes_ = add_sizes(alias_nodes_, a.size);
    if (alias_nodes_ > options_.max_alias_nodes)
      construct_error(
          fmt::format("aliases expand to more than {} nodes; refusing to load (alias '{}')",
                      options_.max_alias_nodes, name),
          start);
    // Counted at the alias's own depth: a run unshares what the loader
    // shares (deep copies, dumps, the files of its run directory), so each
    // alias costs what its copy written out there costs.
    alias_bytes_ = saturating_add(alias_bytes_, placed_bytes(node, stack_.size()));
    if (alias_bytes_ > max_alias_bytes_)
      construct_error(fmt::format("aliases expand to more than {} bytes ({} times the {} bytes of "
                                  "the text, and {}); refusing to load (alias '{}')",
                                  max_alias_bytes_, options_.alias_bytes_ratio, text_.size(),
                                  options_.alias_bytes_base, name),
                      start);
    // The node was built with merge_key false, so an alias to an anchored "<<" acts as an ordinary
    // text key and merges nothing.
    finish(std::move(node));
  }

  // Where the node being read sits, as its keys and list positions from the
  // document's root ("devices.R1.images[0]"), each key cut for the message.
  std::string key_path() const {
    std::string path;
    for (const Frame& f : stack_) {
      // The number of items already attached is the 0-based index of the one being read. It comes
      // from the list itself for a plain sequence and from items for the tagged ones, whose list
      // stays empty until the end.
      if (f.kind == NodeKind::Sequence) {
        path +=
            fmt::format("[{}]", f.coll == Coll::Seq ? f.value.as_list().size() : f.items.size());
      } else if (f.key) {
        path += (path.empty() ? "" : ".") + cut_text(f.key->value.str(), 100);
      } else {
        // A mapping without a pending key means the node is itself a key, so the path so far names
        // the mapping that holds it.
        return path.empty() ? "a key at the top level" : "a key in '" + path + "'";
      }
    }
    return path.empty() ? "the document's root" : "'" + path + "'";
  }

  // Tells whether the next finished node will be taken as a key. It must be asked before finish,
  // which changes the answer.
  bool key_position() const {
    return !stack_.empty() && stack_.back().kind == NodeKind::Mapping && !stack_.back().key;
  }

  // Settles the tag, builds the value, records the anchor and attaches the node, in that order.
  void scalar(const yaml_event_t& e, const Mark& start) {
    const auto& s = e.data.scalar;
    const char* anchor = reinterpret_cast<const char*>(s.anchor);
    check_anchor_free(anchor, start);
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    std::string tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
    Node node;
    node.start = start;
    // Without a tag the style decides: a plain 12 is resolved from its text and becomes an int,
    // while a quoted "12" has plain_implicit unset and stays a text.
    if (tag.empty() || tag == "!") {
      tag = s.plain_implicit ? std::string(kTagPrefix) + tag_name(resolve_plain(text))
                             : std::string(kTagPrefix) + "str";
    }
    std::string name = short_tag(tag);
    // The merge and value kinds have a meaning only for keys. Elsewhere the names are left as they
    // are, and construct_scalar, which has no constructor for them, raises an error.
    if (name == "merge" && key_position()) {
      node.merge_key = true;
    } else if (name == "value" && key_position()) {
      name = "str";
    }
    // Checked before decoding and before the node is attached, while the stack still describes its
    // position for the message.
    if (name == "binary" && !options_.allow_binary)
      construct_error(
          fmt::format("found a binary value at {}; binary values are refused, as nothing a run "
                      "writes can hold them",
                      key_path()),
          start);
    node.value = node.merge_key ? Value(text) : construct_scalar(name, tag, text, start);
    node.bytes = saturating_add(NODE_COST, text.size());
    // Complete at once, since a scalar cannot contain an alias to itself. This must come before
    // finish, which takes the value out of the node.
    register_anchor(anchor, start, Anchor{node.value, NodeKind::Scalar, 1, true, node.bytes});
    finish(std::move(node));
  }

  // Converts the text by tag name; the full tag is passed along just for the error message.
  Value construct_scalar(const std::string& name, const std::string& tag, std::string_view text,
                         const Mark& start) {
    if (name == "seq" || name == "map" || name == "set" || name == "omap" || name == "pairs")
      construct_error(fmt::format("expected a {} node, but found scalar",
                                  name == "map" || name == "set" ? "mapping" : "sequence"),
                      start);
    // The parse functions raise errors without a place; the handler below raises them again with
    // this scalar's mark and the tag's name as context.
    try {
      if (name == "str") return Value(text);
      if (name == "null") return Value();
      if (name == "bool") {
        auto b = parse_bool(text);
        if (!b) throw YAMLError(fmt::format("invalid boolean {}", quote_str(cut_text(text))));
        return Value(*b);
      }
      if (name == "int") return Value(parse_int(text));
      if (name == "float") return Value(parse_float(text));
      if (name == "timestamp") return Value(parse_timestamp(text));
      if (name == "binary") return Value::bytes(decode_base64(text));
    } catch (const YAMLError& err) {
      construct_error(err.message(), start, "while constructing a " + name);
    }
    // Reached by tags outside the YAML prefix, by unknown names under it, and by merge or value
    // texts that are not keys.
    construct_error(fmt::format("could not determine a constructor for the tag '{}'", tag), start);
  }

  // Opens a frame for the collection. The tag must fit the kind of node: a sequence may be seq,
  // omap or pairs, a mapping may be map or set, and any other tag ends the load.
  void start_collection(NodeKind kind, const unsigned char* anchor_u, const unsigned char* tag_u,
                        const Mark& start) {
    const char* anchor = reinterpret_cast<const char*>(anchor_u);
    check_anchor_free(anchor, start);
    // Tested before the push, so a limit of 100 lets 100 collections be open at once and refuses
    // the next one inside them. An empty collection counts too.
    if (stack_.size() >= options_.max_depth)
      construct_error(
          fmt::format("nesting is deeper than {} levels; refusing to load", options_.max_depth),
          start);
    std::string tag = tag_u ? reinterpret_cast<const char*>(tag_u) : "";
    std::string name = tag.empty() || tag == "!" ? "" : short_tag(tag);
    const bool seq = kind == NodeKind::Sequence;
    Frame f{kind,
            seq ? Coll::Seq : Coll::Map,
            Value(),
            start,
            anchor ? anchor : "",
            1,
            NODE_COST,
            {},
            {},
            {},
            {}};
    if (!tag.empty() && tag != "!") {
      // The two empty branches accept a tag that says what the frame already assumes; without them
      // "!!seq" and "!!map" would fall through to the errors below.
      if (name == "seq" && seq) {
      } else if (name == "map" && !seq) {
      } else if (name == "set" && !seq) {
        f.coll = Coll::Set;
      } else if ((name == "omap" || name == "pairs") && seq) {
        f.coll = name == "omap" ? Coll::Omap : Coll::Pairs;
      } else if (name == "seq" || name == "omap" || name == "pairs") {
        construct_error(fmt::format("expected a sequence node, but found {}", node_id(kind)),
                        start);
      } else if (name == "map" || name == "set") {
        construct_error(fmt::format("expected a mapping node, but found {}", node_id(kind)), start);
      } else if (name == "str" || name == "int" || name == "float" || name == "bool" ||
                 name == "null" || name == "timestamp" || name == "binary") {
        construct_error(fmt::format("expected a scalar node, but found {}", node_id(kind)), start);
      } else {
        construct_error(fmt::format("could not determine a constructor for the tag '{}'", tag),
                        start);
      }
    }
    switch (f.coll) {
      case Coll::Seq:
      case Coll::Omap:
      case Coll::Pairs:
        f.value = Value::list();
        break;
      case Coll::Map:
        f.value = Value::dict();
        break;
      case Coll::Set:
        f.value = Value::set();
        break;
    }
    // Recorded while still incomplete, so an alias inside the collection is reported as recursive
    // and not as undefined.
    register_anchor(anchor, start, Anchor{f.value, kind, 1, false});
    stack_.push_back(std::move(f));
  }

  // Finishes the value, completes its anchor and hands the result on. The frame is popped first,
  // so that finish sees the enclosing collection on top and not this one.
  void end_collection() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.coll) {
      case Coll::Seq:
        break;
      case Coll::Map:
        fill_mapping(f, f.value.as_dict());
        break;
      case Coll::Set: {
        // Nothing can hold the placeholder yet: aliases to an unfinished node
        // are refused.
        Dict keys;
        fill_mapping(f, keys);
        // Going through a Dict drops repeated members and keeps each one at its first position.
        f.value = Value::set(keys.keys());
        break;
      }
      case Coll::Omap:
      case Coll::Pairs: {
        auto& list = f.value.as_list();
        const char* what = f.coll == Coll::Omap ? "an ordered map" : "pairs";
        for (const Node& item : f.items) {
          // The second test catches a "!!set" item, which is a mapping node whose value is not a
          // dict.
          if (item.kind != NodeKind::Mapping || !item.value.is_dict())
            construct_error(
                fmt::format("expected a mapping of length 1, but found {}", node_id(item.kind)),
                item.start, fmt::format("while constructing {}", what), f.start);
          const Dict& d = item.value.as_dict();
          if (d.size() != 1)
            construct_error(
                fmt::format("expected a single mapping item, but found {} items", d.size()),
                item.start, fmt::format("while constructing {}", what), f.start);
          // "!!pairs [a: 1, a: 2]" becomes the list (a, 1), (a, 2). Repeated keys are kept, for an
          // ordered map as well, because entries are appended without comparing them.
          list.push_back(Value::tuple({d.entries()[0].first, d.entries()[0].second}));
        }
        break;
      }
    }
    if (!f.anchor.empty()) {
      // The value is stored again because a set was replaced since the start event, and the sizes
      // because they have only now reached their totals. Aliases that follow are charged with
      // these.
      Anchor& a = anchors_[f.anchor];
      a.value = f.value;
      a.complete = true;
      a.size = f.size;
      a.bytes = f.bytes;
    }
    finish(Node{f.value, f.kind, f.start, f.size, false, f.bytes});
  }

  // Merged entries first (so the mapping's own keys override them), later
  // duplicates replacing earlier values in the first one's position.
  void fill_mapping(Frame& f, Dict& out) {
    // With {a: 1, b: 2} merged in and own entries b: 3 and c: 4, the result is a: 1, b: 3, c: 4.
    // Merged entries are copied, as other holders may share that mapping; own pairs can be moved
    // out, as the frame is done.
    for (const Value& m : f.merged)
      for (const auto& [k, v] : m.as_dict()) out.set(k, v);
    for (auto& [k, v] : f.pairs) out.set(k, std::move(v));
  }

  // Attaches a finished node to the innermost open collection, or makes it the root if none is
  // open. Scalars, aliases and closed collections all pass through here, so the size accounting is
  // in one place.
  void finish(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& f = stack_.back();
    f.size = add_sizes(f.size, node.size);
    // The child sits one level below its parent. A list of "ab" and "c" costs 64 for itself, 64 +
    // 2 + 2 = 68 and 64 + 1 + 2 = 67 for its items, 199 in all.
    f.bytes = saturating_add(f.bytes, placed_bytes(node, 1));
    if (f.kind == NodeKind::Sequence) {
      if (f.coll == Coll::Seq)
        f.value.as_list().push_back(std::move(node.value));
      else
        f.items.push_back(std::move(node));
      return;
    }
    if (!f.key) {
      if (!node.merge_key && !node.value.is_hashable())
        construct_error("found unhashable key", node.start, "while constructing a mapping",
                        f.start);
      f.key = std::move(node);
      return;
    }
    // Moving out of an optional leaves it engaged, so the reset is what makes the next node a key
    // again.
    Node key = std::move(*f.key);
    f.key.reset();
    if (!key.merge_key) {
      f.pairs.emplace_back(std::move(key.value), std::move(node.value));
      return;
    }
    // A set is a mapping node too, but has no values to merge, so the value must also be a dict.
    if (node.kind == NodeKind::Mapping && node.value.is_dict()) {
      f.merged.push_back(node.value);
    } else if (node.kind == NodeKind::Sequence && node.value.is_list()) {
      const List& items = node.value.as_list();
      // All items are checked before any is queued. The error points at the list as a whole, since
      // the items' own marks are not kept.
      for (const Value& item : items)
        if (!item.is_dict())
          construct_error(fmt::format("expected a mapping for merging, but found {}",
                                      item.is_list() ? "sequence" : "scalar"),
                          node.start, "while constructing a mapping", f.start);
      // Earlier mappings in the list win, so they apply last.
      for (auto it = items.rbegin(); it != items.rend(); ++it) f.merged.push_back(*it);
    } else {
      construct_error(fmt::format("expected a mapping or list of mappings for merging, but "
                                  "found {}",
                                  node_id(node.kind)),
                      node.start, "while constructing a mapping", f.start);
    }
  }

  std::string_view text_;
  const LoadOptions& options_;
  std::vector<Frame> stack_;
  std::optional<Node> root_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, Mark> anchor_marks_;
  // Running totals over each alias met, compared with the limits in alias. Nodes written out
  // directly are not counted here.
  std::size_t alias_nodes_ = 0;
  std::size_t max_alias_bytes_;
  std::size_t alias_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Representer and serializer: Values to libyaml events.

class Emitter {
 public:
  explicit Emitter(const DumpOptions& options) {
    if (!yaml_emitter_initialize(&e_)) throw YAMLError("cannot initialize the YAML emitter");
    // libyaml keeps the address of out_ and writes through it, so the emitter must stay where it
    // was built; copying is deleted for that reason too.
    yaml_emitter_set_output(&e_, &Emitter::write, &out_);
    yaml_emitter_set_encoding(&e_, YAML_UTF8_ENCODING);
    yaml_emitter_set_indent(&e_, options.indent);
    yaml_emitter_set_width(&e_, options.width);
    yaml_emitter_set_unicode(&e_, options.allow_unicode ? 1 : 0);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Hands the event to libyaml, which owns it from here on, success or not.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&e_, &event))
      throw YAMLError(
          fmt::format("cannot write YAML: {}", e_.problem ? e_.problem : "emitter error"));
  }

  // libyaml buffers its output, so the text is complete once the stream end event has been
  // emitted. The emitter is not meant to be written to afterwards.
  std::string take() { return std::move(out_); }

 private:
  // Appending cannot fail short of an exception, so this always returns 1, libyaml's sign of
  // success.
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  yaml_emitter_t e_;
  std::string out_;
};

[[noreturn]] void init_failed(const char* what) {
  throw YAMLError(fmt::format("cannot build the YAML {} event", what));
}

const unsigned char* uc(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

struct Scalar {
  const char* tag;
  std::string text;
};

// A value written as one scalar: the plain scalars and timestamps.
bool is_scalar_like(const Value& v) { return v.is_scalar() || v.is_timestamp(); }

Scalar represent_scalar(const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      return {"tag:yaml.org,2002:null", "null"};
    case Kind::Bool:
      return {"tag:yaml.org,2002:bool", v.as_bool() ? "true" : "false"};
    case Kind::Int:
      return {"tag:yaml.org,2002:int", std::to_string(v.as_int())};
    case Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return {"tag:yaml.org,2002:float", ".nan"};
      if (std::isinf(d)) return {"tag:yaml.org,2002:float", d > 0 ? ".inf" : "-.inf"};
      // An exponent without a dot gets ".0" before the "e", so "1e-05" is written as "1.0e-05".
      std::string text = format_float(d);
      // "1e-05" would read back as a text: YAML 1.1 floats need a dot.
      if (text.find('.') == std::string::npos) {
        auto e = text.find('e');
        if (e != std::string::npos) text.insert(e, ".0");
      }
      return {"tag:yaml.org,2002:float", text};
    }
    case Kind::Str:
      return {"tag:yaml.org,2002:str", v.as_str()};
    case Kind::Timestamp:
      // "2024-01-01", or "2024-01-01 10:00:00[.ffffff][+hh:mm]": both read
      // back as the same timestamp.
      return {"tag:yaml.org,2002:timestamp", v.as_timestamp().isoformat()};
    default:
      break;
  }
  throw RepresenterError("cannot represent an object: " + cut_text(v.repr()));
}

// Mappings and sets are written as mappings (a set's members as keys of null
// values, under "!!set"); lists and tuples as sequences.
bool is_mapping_like(const Value& v) { return v.is_dict() || v.is_set(); }
bool is_sequence_like(const Value& v) { return v.is_list() || v.is_tuple(); }

// The value must have passed is_sequence_like: whatever is not a list is read as a tuple.
const List& sequence_items(const Value& v) { return v.is_list() ? v.as_list() : v.as_tuple(); }

// Writes one document at a time: prepare, then node on the same root. The records of prepare are
// keyed by container identity and hold pointers into the tree, so it must stay alive and unchanged
// between the two calls.
class Serializer {
 public:
  Serializer(Emitter& emitter, const DumpOptions& options) : emitter_(emitter), options_(options) {}

  // Checks the whole tree, orders mappings and names the shared containers
  // before anything is emitted, so a bad value leaves no partial output.
  void prepare(const Value& root) {
    // Each document starts afresh, with anchors from id001 again, which matches the loader
    // forgetting anchors at a document's start.
    anchors_.clear();
    ordered_.clear();
    emitted_.clear();
    next_anchor_ = 0;
    std::unordered_map<const void*, int> seen;
    CycleGuard::Active open;
    scan(root, seen, open);
  }

  void node(const Value& v) {
    if (is_mapping_like(v) || is_sequence_like(v)) {
      collection(v);
      return;
    }
    Scalar s = represent_scalar(v);
    bool is_str = v.is_str();
    // A text that would read back as another kind is written quoted; other
    // scalars are written in the form their own tag resolves from.
    int plain_implicit = is_str ? resolve_plain(s.text) == Tag::Str : 1;
    // These flags let libyaml omit the tag in plain and in quoted style. The text "12" resolves as
    // an int, so plain is barred for it and it comes out quoted; the int 12 may be plain but not
    // quoted, where it would read back as a text.
    int quoted_implicit = is_str ? 1 : 0;
    yaml_event_t ev;
    // libyaml's own check lets surrogates and code points above U+10FFFF
    // through as escapes that its reader then refuses.
    if ((is_str && !is_loadable_text(s.text)) ||
        !yaml_scalar_event_initialize(&ev, nullptr, uc(s.tag), uc(s.text.data()),
                                      static_cast<int>(s.text.size()), plain_implicit,
                                      quoted_implicit, YAML_ANY_SCALAR_STYLE))
      throw RepresenterError("cannot represent a text that is not valid UTF-8: " +
                             cut_text(v.repr()));
    emitter_.emit(ev);
  }

 private:
  using Entry = std::pair<const Value*, const Value*>;

  // The first visit to a shared container writes it in full with its anchor, and later visits
  // write an alias. A container met once has no anchor, so the test for an alias starts with the
  // name.
  void collection(const Value& v) {
    const void* id = v.identity();
    auto a = anchors_.find(id);
    std::string anchor = a == anchors_.end() ? "" : a->second;
    if (!anchor.empty() && emitted_.count(id)) {
      yaml_event_t ev;
      if (!yaml_alias_event_initialize(&ev, uc(anchor.c_str()))) init_failed("alias");
      emitter_.emit(ev);
      return;
    }
    emitted_.insert(id);
    const unsigned char* anchor_u = anchor.empty() ? nullptr : uc(anchor.c_str());
    yaml_event_t ev;
    if (is_sequence_like(v)) {
      if (!yaml_sequence_start_event_initialize(&ev, anchor_u, uc("tag:yaml.org,2002:seq"), 1,
                                                YAML_BLOCK_SEQUENCE_STYLE))
        init_failed("sequence");
      emitter_.emit(ev);
      for (const Value& item : sequence_items(v)) node(item);
      yaml_sequence_end_event_initialize(&ev);
      emitter_.emit(ev);
      return;
    }
    const bool set = v.is_set();
    // The last flag before the style says whether the tag may be left out: yes for a map, whose
    // brackets or indentation already say it, and no for a set, which would otherwise read back as
    // a map of nulls.
    if (!yaml_mapping_start_event_initialize(
            &ev, anchor_u, uc(set ? "tag:yaml.org,2002:set" : "tag:yaml.org,2002:map"), set ? 0 : 1,
            YAML_BLOCK_MAPPING_STYLE))
      init_failed("mapping");
    emitter_.emit(ev);
    // The order comes from scan, which made an entry for each mapping and set it walked, so at()
    // finds one. The keys were checked there to be scalars.
    for (const auto& [key, value] : ordered_.at(id)) {
      node(*key);
      node(*value);
    }
    yaml_mapping_end_event_initialize(&ev);
    emitter_.emit(ev);
  }

  // Visits containers depth first and refuses what cannot be written: special dicts and lists,
  // cycles, and keys that are not scalars.
  void scan(const Value& v, std::unordered_map<const void*, int>& seen, CycleGuard::Active& open) {
    if (is_scalar_like(v)) return;
    if ((v.is_dict() && !v.is_plain_dict()) || (v.is_list() && !v.is_plain_list()) ||
        !(is_mapping_like(v) || is_sequence_like(v)))
      throw RepresenterError("cannot represent an object: " + cut_text(v.repr()));
    // The cycle test comes before the count below: a container met again inside itself would
    // otherwise pass as merely shared and be given an alias.
    const CycleGuard cycle(open, v);
    if (!cycle.entered())
      throw RepresenterError(
          "cannot represent a recursive structure (a container that holds "
          "itself)");
    const void* id = v.identity();
    // The second meeting names the container and later ones find the name in place. A list held in
    // three places gets id001 once and is written as one "&id001" and two "*id001". Its contents
    // are scanned just the first time, so heavy sharing does not multiply the work.
    if (seen[id]++ > 0) {
      if (!anchors_.count(id)) anchors_[id] = fmt::format("id{:03d}", ++next_anchor_);
      return;
    }
    if (is_sequence_like(v)) {
      for (const Value& item : sequence_items(v)) scan(item, seen, open);
      return;
    }
    // The recursive calls below add entries to this same map while the reference is in use. That
    // holds because unordered_map keeps references to its elements valid when it grows; a
    // container that moves its elements would break it.
    auto& order = ordered_[id];
    if (v.is_set()) {
      // Entries store pointers, so the null standing in for a set member's value must outlive this
      // call, hence static.
      static const Value kNone;
      for (const Value& member : v.as_set()) order.emplace_back(&member, &kNone);
    } else {
      for (const auto& [key, value] : v.as_dict()) order.emplace_back(&key, &value);
    }
    if (options_.sort_keys)
      std::stable_sort(order.begin(), order.end(),
                       [](const Entry& a, const Entry& b) { return less(*a.first, *b.first); });
    for (const auto& [key, value] : order) {
      // A tuple may be a key in a Value, but is refused here, as keys are written as single
      // scalars.
      if (!is_scalar_like(*key))
        throw RepresenterError("cannot represent an object: " + cut_text(key->repr()));
      scan(*value, seen, open);
    }
  }

  Emitter& emitter_;
  const DumpOptions& options_;
  std::unordered_map<const void*, std::string> anchors_;
  std::unordered_map<const void*, std::vector<Entry>> ordered_;
  std::unordered_set<const void*> emitted_;
  int next_anchor_ = 0;
};

// Whether libyaml writes this root scalar plain; such a document is left open
// by the grammar and gets an explicit "..." when it ends the stream.
bool root_scalar_is_plain(const Value& v, const DumpOptions& options) {
  // Writes the scalar to a throwaway emitter and looks at the first character, because libyaml
  // picks the final style itself and may quote a text that was allowed to be plain.
  Emitter probe(options);
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  probe.emit(ev);
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  probe.emit(ev);
  DumpOptions plain = options;
  Serializer s(probe, plain);
  s.prepare(v);
  s.node(v);
  yaml_document_end_event_initialize(&ev, 1);
  probe.emit(ev);
  yaml_stream_end_event_initialize(&ev);
  probe.emit(ev);
  std::string out = probe.take();
  return !out.empty() && out[0] != '\'' && out[0] != '"';
}

// Emits one stream with all documents and returns its text. An error in any document leaves as an
// exception, so the caller gets no partial text.
std::string dump_documents(const std::vector<Value>& docs, const DumpOptions& options) {
  Emitter emitter(options);
  Serializer serializer(emitter, options);
  yaml_event_t ev;
  if (!yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING)) init_failed("stream");
  emitter.emit(ev);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Value& doc = docs[i];
    serializer.prepare(doc);
    // The probe runs just for a scalar root in the last document. The int 5 is plain and ends with
    // "...", while the text "12" is quoted and does not need it.
    bool explicit_end = options.explicit_end || (i + 1 == docs.size() && is_scalar_like(doc) &&
                                                 root_scalar_is_plain(doc, options));
    if (!yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr,
                                              options.explicit_start ? 0 : 1))
      init_failed("document");
    emitter.emit(ev);
    serializer.node(doc);
    if (!yaml_document_end_event_initialize(&ev, explicit_end ? 0 : 1)) init_failed("document");
    emitter.emit(ev);
  }
  if (!yaml_stream_end_event_initialize(&ev)) init_failed("stream");
  emitter.emit(ev);
  return emitter.take();
}

}  // namespace

// A stream without documents, such as an empty text, loads as null.
Value load(std::string_view text, const LoadOptions& options) {
  auto docs = Constructor(text, options).run(true);
  return docs.empty() ? Value() : docs.front();
}

std::vector<Value> load_all(std::string_view text, const LoadOptions& options) {
  return Constructor(text, options).run(false);
}

Value load_file(const std::string& path) {
  std::string text = fileio::read_file(path);
  LoadOptions options;
  // Gives the path to the options so that error messages name the file.
  options.filename = path;
  return load(text, options);
}

Value load_files(const std::vector<std::string>& paths) {
  Value merged = Value::dict();
  for (const auto& path : paths) {
    Value v = load_file(path);
    // An empty file loads as null and is skipped. Any other root that is not a mapping ends the
    // whole call with an error, and no paths at all give an empty dict.
    if (v.is_none()) continue;
    if (!v.is_dict())
      throw YAMLError(fmt::format("expected a mapping at the top level of \"{}\", but found {}",
                                  path, v.type_name()));
    merged.as_dict().update(v.as_dict());
  }
  return merged;
}

// Accepts strict UTF-8. ASCII bytes pass without further tests, control characters included, and
// an empty text is accepted.
bool is_loadable_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could start only overlong forms, and those from 0xF5 up only code
    // points past U+10FFFF; they and stray continuation bytes get length 0.
    const int len = c >= 0xC2 && c <= 0xDF   ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (len == 0 || i + len > text.size()) return false;
    // The shift keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the value goes 0x2, 0x82, 0x20AC, the euro sign.
    std::uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The least value for each length rules out overlong forms: E0 80 80 decodes to 0, below
    // 0x800. ED A0 80 gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000, both refused by
    // the other tests.
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

std::string dump(const Value& value, const DumpOptions& options) {
  return dump_documents({value}, options);
}

std::string dump_all(const std::vector<Value>& documents, const DumpOptions& options) {
  return dump_documents(documents, options);
}

void dump(const Value& value, std::FILE* out, const DumpOptions& options) {
  // The whole text is built before the first byte is written, so a value that cannot be
  // represented leaves the file untouched.
  std::string text = dump(value, options);
  // A short count means a failed write. The file is neither flushed nor closed here, so what stdio
  // still holds back is up to the caller.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) raise_os_error(errno);
}

void dump(const Value& value, std::ostream& out, const DumpOptions& options) {
  std::string text = dump(value, options);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The state is tested after the write, so a stream that had already failed before the call
  // raises as well.
  if (!out) throw OSError("cannot write YAML output to the stream");
}

}  // namespace korvo::yaml
