// YAML text to and from Value trees: a safe loader (YAML 1.1 scalar
// resolution, anchors shared by identity, bounded against hostile input) and a
// safe block-style dumper, both over libyaml.
// Stand-in for the host framework's YAML loader and dumper.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace korvo::yaml {

// Any failure to read or write YAML. Loader messages end with the place
// ("  in \"file\", line N, column M", 1-based) where the fault was found.
class YAMLError : public ValueError {
 public:
  explicit YAMLError(std::string message, std::string type = "YAMLError")
      : ValueError(std::move(message), std::move(type)) {}
};

// The dumper met a value that a safe dump cannot write (bytes, an object, a
// specialised mapping or list kind, a key that is not a scalar or timestamp).
class RepresenterError : public YAMLError {
 public:
  explicit RepresenterError(std::string message, std::string type = "RepresenterError")
      : YAMLError(std::move(message), std::move(type)) {}
};

// How deep an input may nest: documents, and key paths written as text.
inline constexpr std::size_t MAX_DEPTH = 1000;

struct LoadOptions {
  std::string filename = "<string>";  // named in error messages
  // Refusals of hostile input: nesting deeper than max_depth, more than
  // max_alias_nodes nodes reached again through aliases in one text, and
  // aliases that add more than alias_bytes_ratio times the text's size plus
  // alias_bytes_base bytes once written out (scalar bytes, a cost per node and
  // the indentation of each node's place).
  std::size_t max_depth = MAX_DEPTH;
  std::size_t max_alias_nodes = 1'000'000;
  std::size_t alias_bytes_ratio = 10;
  std::size_t alias_bytes_base = 64u << 20;
  // A "!!binary" value becomes bytes only when allowed; else it is refused,
  // naming its key: nothing a run writes (saved configuration, testbeds) can
  // hold bytes, so such a file would fail only after the run's work was done.
  bool allow_binary = false;
};

// One document; none when the text holds none. YAMLError for a second document.
Value load(std::string_view text, const LoadOptions& options = {});
// Every document, in order.
std::vector<Value> load_all(std::string_view text, const LoadOptions& options = {});
// One document from a file (OSError when it cannot be read,
// fileio::InputTooLargeError when it holds more than fileio::MAX_INPUT_BYTES).
Value load_file(const std::string& path);
// Several files into one mapping: each must hold a mapping (or nothing), and a
// later file replaces an earlier one's top-level keys (dict.update). An empty
// list gives an empty mapping.
Value load_files(const std::vector<std::string>& paths);

struct DumpOptions {
  bool sort_keys = false;  // else insertion order
  bool explicit_start = false;
  bool explicit_end = false;
  int indent = 2;
  int width = 80;
  bool allow_unicode = false;  // else characters outside ASCII are escaped
};

// Whether `text` is UTF-8 that the loader reads back: no UTF-16 surrogate, no
// code point above U+10FFFF, no overlong form. Inputs that take text from
// outside refuse what fails this, so that a run's saved files load again.
bool is_loadable_text(std::string_view text);

// Safe block-style dump; RepresenterError for kinds it cannot write or text
// that is not loadable (is_loadable_text), TypeError when sorted keys do not
// order. Everything else the loader makes is written so that it loads again:
// timestamps in their ISO form ("2024-01-01", "2024-01-01 10:00:00+02:00"),
// sets as "!!set" mappings of null values, tuples (the items of "!!omap" and
// "!!pairs") as lists.
std::string dump(const Value& value, const DumpOptions& options = {});
// Documents separated by "---".
std::string dump_all(const std::vector<Value>& documents, const DumpOptions& options = {});
// To an open stream; OSError when writing fails. Text already produced before
// a representer failure is not written (the whole document is built first).
void dump(const Value& value, std::FILE* out, const DumpOptions& options = {});
void dump(const Value& value, std::ostream& out, const DumpOptions& options = {});

}  // namespace korvo::yaml
