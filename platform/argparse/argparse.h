// The host's option parser: one option string per option (one-dash long names
// such as -clean_file as well as --clean-file), exact names only, everything it
// does not know passed through for the other parsers that read the same command
// line, and help in the familiar grouped layout. Parse failures are raised as
// ArgsParseError; the parser never ends the process except through its help
// action, which throws SystemExit(0).
// Stand-in for the host framework's option parser.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace korvo::argparse {

// As an option's help: the option is accepted but shown in neither usage nor
// help. As a parser's usage: the usage section is left out.
inline constexpr const char SUPPRESS[] = "==SUPPRESS==";

// A command line that does not parse: "PROG: error: argument --x: expected one argument".
KORVO_DECLARE_ERROR(ArgsParseError, Exception)
// A faulty option definition, such as an option string the parser already has.
KORVO_DECLARE_ERROR(ArgumentError, Exception)
// Raised by a value converter; its message becomes the option's error text
// ("argument --x: <message>"). A converter's ValueError or TypeError gives
// "argument --x: invalid <type name> value: '<text>'" instead.
KORVO_DECLARE_ERROR(ArgumentTypeError, Exception)

// A value converter; `name` is what the invalid-value message calls it.
struct Type {
  std::string name;
  std::function<Value(const std::string&)> convert;  // empty: the text itself
};

// The usual integer text (blanks around it, an optional sign, decimal digits,
// single underscores between digits) and floating-point text; ValueError otherwise.
Value to_int(const std::string& text);
Value to_float(const std::string& text);
inline const Type INT{"int", to_int};
inline const Type FLOAT{"float", to_float};

class ArgvQuotingParser;
struct Argument;

enum class Action {
  Store,       // the value(s) of the last occurrence
  StoreConst,  // `const_` when present
  StoreTrue,   // true when present (default false)
  StoreFalse,  // false when present (default true)
  Append,      // one entry per occurrence, in command-line order
  Help,        // print the help to stdout and throw SystemExit(0)
};

// An action of the option's own: called once per occurrence with the option, the
// parser, the namespace being filled (a dict, destination to value), the
// converted value (a list for nargs "+" and "*") and the option string as typed.
using CustomAction =
    std::function<void(const Argument& self, const ArgvQuotingParser& parser, Value& ns,
                       const Value& values, const std::string& option_string)>;

// Keyword arguments of add_argument, in the usual order, for designated
// initialisers: add_argument("--clean-file", {.nargs = "+", .help = "...", .dest = "clean_files"}).
struct ArgumentSpec {
  std::variant<Action, CustomAction> action = Action::Store;
  // "" one value, "+" one or more, "*" zero or more.
  std::string nargs;
  Value const_;
  // Absent: none (false for StoreTrue, true for StoreFalse).
  std::optional<Value> default_;
  Type type;
  // Allowed values, compared after conversion; empty: any value.
  std::vector<Value> choices;
  // SUPPRESS hides the option.
  std::string help;
  // Absent: the choices in braces, or the destination in upper case.
  std::optional<std::string> metavar;
  // Empty: the option string without its leading dashes, hyphens as underscores.
  std::string dest;
};

// An option as the parser holds it: its keyword arguments with the destination and default
// resolved. A default that stays absent (the help action's) puts no entry into
// the namespace.
struct Argument : ArgumentSpec {
  std::vector<std::string> option_strings;

  bool hidden() const { return help == SUPPRESS; }
  bool takes_values() const;
  const Action* builtin() const { return std::get_if<Action>(&action); }
};

class ArgumentGroup {
 public:
  ArgumentGroup(const ArgumentGroup&) = delete;
  ArgumentGroup& operator=(const ArgumentGroup&) = delete;

  // Adds the option to the parser, listed under this group in help.
  const Argument& add_argument(const std::string& option_string, ArgumentSpec kw = {});

  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  const std::vector<const Argument*>& arguments() const { return arguments_; }

 private:
  friend class ArgvQuotingParser;
  ArgumentGroup(ArgvQuotingParser& parser, std::string title, std::string description)
      : parser_(parser), title_(std::move(title)), description_(std::move(description)) {}

  ArgvQuotingParser& parser_;
  std::string title_;
  std::string description_;
  std::vector<const Argument*> arguments_;
};

class HelpFormatter;
// Makes the formatter a parser formats its usage and help with, given the program name.
using FormatterClass = std::function<std::unique_ptr<HelpFormatter>(const std::string& prog)>;

template <typename F>
FormatterClass formatter_class() {
  return [](const std::string& prog) { return std::make_unique<F>(prog); };
}

struct ParserOptions {
  std::string prog;  // empty: the file name of the running program
  // Absent: generated from the options; "%(prog)s" is replaced; SUPPRESS: no usage.
  std::optional<std::string> usage;
  std::string description;
  std::string epilog;
  FormatterClass formatter_class;  // empty: HelpFormatter
  bool add_help = true;            // -h/--help
};

struct ParseResult {
  Value ns;                            // dict: destination to value, every destination present
  std::vector<std::string> remaining;  // what no option of this parser took, in order
};

class ArgvQuotingParser {
 public:
  explicit ArgvQuotingParser(ParserOptions options = {});
  ArgvQuotingParser(const ArgvQuotingParser&) = delete;
  ArgvQuotingParser& operator=(const ArgvQuotingParser&) = delete;
  ~ArgvQuotingParser();

  // Settings, changeable after construction.
  std::string prog;
  std::optional<std::string> usage;
  std::string description;
  std::string epilog;
  FormatterClass formatter_class;

  // Adds an option to the default "options" group. Raises ValueError for a bad
  // definition and ArgumentError for an option string the parser already has.
  const Argument& add_argument(const std::string& option_string, ArgumentSpec kw = {});
  // Groups are listed in help in creation order, after the default group.
  ArgumentGroup& add_argument_group(std::string title, std::string description = {});

  // Parses the arguments (program name excluded). Unknown options, words and
  // everything from "--" on are returned in `remaining`. Raises ArgsParseError.
  ParseResult parse_known_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;
  void print_usage(std::FILE* out = stdout) const;
  void print_help(std::FILE* out = stdout) const;

  // Raises ArgsParseError with "PROG: error: <message>".
  [[noreturn]] void error(const std::string& message) const;

  // Every option in the order added, and the groups (the default one first).
  const std::vector<std::unique_ptr<Argument>>& arguments() const { return arguments_; }
  const std::vector<std::unique_ptr<ArgumentGroup>>& groups() const { return groups_; }

 private:
  friend class ArgumentGroup;
  const Argument& add(ArgumentGroup& group, std::vector<std::string> option_strings,
                      ArgumentSpec kw);
  void take_action(const Argument& arg, const std::vector<std::string>& values,
                   const std::string& option_string, Value& ns) const;
  std::unique_ptr<HelpFormatter> make_formatter() const;

  std::vector<std::unique_ptr<Argument>> arguments_;
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;
  std::map<std::string, const Argument*, std::less<>> by_option_;
  bool has_negative_number_options_ = false;
};

// The parser's values from a process argument vector (program path first), as
// a dict of destination to value; arguments that are not the parser's options
// are left to the other parsers that read the same vector.
Value parse_cli_args(const ArgvQuotingParser& parser, const std::vector<std::string>& argv);
// The same, holding only the destinations of options the vector names, so
// that values a caller already has stand unless the command line overrides
// them (an option given with "=value" counts; nothing after "--" does).
Value parse_given_cli_args(const ArgvQuotingParser& parser, const std::vector<std::string>& argv);

// Moves a parser's usage and help into consolidated lists shown under another
// program's usage and help: when the usage text holds a "[", `usages` gets a
// line break, blanks as wide as the text before that "[", and the text from the
// "[" on without trailing whitespace; the parser's usage is then suppressed
// (it stays so) and its help, when not empty, is appended to `helps`.
void consolidate_usage_help(ArgvQuotingParser& parser, std::vector<std::string>& usages,
                            std::vector<std::string>& helps);

// Formats usage and help in the familiar layout: "usage: PROG [--foo FOO] ..."
// wrapped to the width, the description, then one section per group with the
// option help texts wrapped at a help column of at most 24.
class HelpFormatter {
 public:
  // width: absent means the terminal's columns (COLUMNS, else the terminal of
  // stdout, else 80) less 2.
  explicit HelpFormatter(std::string prog, std::optional<int> width = std::nullopt,
                         int max_help_position = 24);
  virtual ~HelpFormatter() = default;

  // "usage: ...\n", or "" when the usage is suppressed.
  virtual std::string format_usage(const ArgvQuotingParser& parser) const;
  virtual std::string format_help(const ArgvQuotingParser& parser) const;

  int width() const { return width_; }

 protected:
  // The usage after "usage: ", absent when suppressed.
  virtual std::optional<std::string> usage_body(const ArgvQuotingParser& parser) const;
  // Description, epilog and group descriptions.
  virtual std::string fill_text(const std::string& text, int width,
                                const std::string& indent) const;
  // Option help texts.
  virtual std::vector<std::string> split_lines(const std::string& text, int width) const;
  // Texts printed after the parser's own help.
  virtual std::vector<std::string> extra_help() const { return {}; }

  std::string prog_;
  int width_;
  int max_help_position_;

 private:
  std::string format_text(const std::string& text, int indent) const;
  std::string format_action(const Argument& arg, int indent, int help_position) const;
};

// Help formatter whose usage is followed by the `usages` fragments and whose
// help is followed by the `helps` texts: the lists belong to the process, so
// whatever any part registers shows in every help formatted with this class.
// Descriptions keep their own line breaks.
class ExtendableFormatter : public HelpFormatter {
 public:
  using HelpFormatter::HelpFormatter;

  static std::vector<std::string> usages;
  static std::vector<std::string> helps;

 protected:
  std::optional<std::string> usage_body(const ArgvQuotingParser& parser) const override;
  std::string fill_text(const std::string& text, int width,
                        const std::string& indent) const override;
  std::vector<std::string> extra_help() const override { return helps; }
};

}  // namespace korvo::argparse
