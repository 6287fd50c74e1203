/*
 * Turns a command line into a dict of values. Definitions pass through add, which settles
 * destination, default and constant and enters the option strings in one index. Parsing then puts
 * the defaults in the dict, classifies the words, and hands each matched option with its texts to
 * take_action, which converts, checks and stores them. Words that no option takes come back in
 * order, so several parsers can share a command line. The parser owns its options, while the index
 * and the groups hold plain pointers to them. Bad input ends in error(), which throws, and the
 * code after such calls relies on that.
 */
#include "platform/argparse/argparse.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace korvo::argparse {

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// std::isspace it ignores the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-1", "-12", "-.5", "-1.5": taken as values, not options, unless the parser
// has an option that looks like one.
bool looks_like_negative_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  s.remove_prefix(1);
  auto dot = s.find('.');
  auto all_digits = [](std::string_view t) { return std::all_of(t.begin(), t.end(), is_digit); };
  if (dot == std::string_view::npos) return all_digits(s);
  // An empty part before the dot passes, one after it does not: "-.5" is a number, "-5." is not.
  // Exponents such as "-1e5" fail as well.
  return all_digits(s.substr(0, dot)) && dot + 1 < s.size() && all_digits(s.substr(dot + 1));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::to_string(fmt::join(items, sep));
}

std::string argument_name(const Argument& arg) { return join(arg.option_strings, "/"); }

// True for the constant-storing actions and Help. A custom action holds no Action, so it counts as
// one that takes values.
bool is_flag_action(const ArgumentSpec& kw) {
  const Action* a = std::get_if<Action>(&kw.action);
  return a && *a != Action::Store && *a != Action::Append;
}

const char* action_name(Action a) {
  switch (a) {
    case Action::Store:
      return "store";
    case Action::StoreConst:
      return "store_const";
    case Action::StoreTrue:
      return "store_true";
    case Action::StoreFalse:
      return "store_false";
    case Action::Append:
      return "append";
    case Action::Help:
      return "help";
  }
  return "?";
}

}  // namespace

// Copies the digits without underscores and converts the copy, so "1_000" is read as "1000".
Value to_int(const std::string& text) {
  std::string_view s = trim(text);
  std::string digits;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Single underscores may group digits ("1_000"), as in integer literals.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      digits += s[i];
    } else if (s[i] == '_' && i > 0 && i + 1 < s.size() && is_digit(s[i - 1]) &&
               is_digit(s[i + 1])) {
      continue;
    } else {
      // An empty digit string marks the text as bad. For "12x" the collected "12" is dropped here,
      // so no valid beginning slips through; "1__0" and "_1" end here too.
      digits.clear();
      break;
    }
  }
  std::int64_t value = 0;
  if (digits.empty())
    throw ValueError(fmt::format("invalid literal for int(): {}", quote_str(cut_text(text))));
  // The sign goes back on before conversion because the lowest 64-bit value has no positive
  // counterpart; negating afterwards could not produce it.
  if (negative) digits.insert(digits.begin(), '-');
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw ValueError(fmt::format("integer out of range: {}", quote_str(cut_text(text))));
  }
  return Value(value);
}

Value to_float(const std::string& text) {
  std::string_view s = trim(text);
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is removed by hand. The check below then
  // refuses a second one, as in "+-1".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  // Parsing must use up the whole text, so "1.5x" fails, and so does "1_000", which to_int
  // accepts. from_chars would also take a "nan(...)" form, which the parenthesis test turns away.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Out of range still yields a value (inf or 0), as float texts do.
  bool ok = !s.empty() && s[0] != '-' && s[0] != '+' && end == s.data() + s.size() &&
            (ec == std::errc() || ec == std::errc::result_out_of_range) &&
            s.find('(') == std::string_view::npos;
  if (!ok)
    throw ValueError(
        fmt::format("could not convert string to float: {}", quote_str(cut_text(text))));
  // Negating the finished value keeps the sign of zero: "-0" gives -0.0.
  return Value(negative ? -value : value);
}

bool Argument::takes_values() const { return !is_flag_action(*this); }

const Argument& ArgumentGroup::add_argument(const std::string& option_string, ArgumentSpec kw) {
  return parser_.add(*this, {option_string}, std::move(kw));
}

ArgvQuotingParser::ArgvQuotingParser(ParserOptions options)
    : prog(std::move(options.prog)),
      usage(std::move(options.usage)),
      description(std::move(options.description)),
      epilog(std::move(options.epilog)),
      formatter_class(std::move(options.formatter_class)) {
  if (prog.empty()) {
#if defined(__GLIBC__)
    prog = program_invocation_short_name;
#else
    prog = getprogname();
#endif
  }
  // The default group must exist before the first add, since add_argument uses groups_.front().
  // Plain new is needed because the constructor is private to this friend and out of reach for
  // make_unique.
  groups_.emplace_back(new ArgumentGroup(*this, "options", {}));
  if (options.add_help) {
    // Help is registered like any other option, so a later option named "-h" or "--help" is a
    // conflict unless add_help is off.
    add(*groups_.front(), {"-h", "--help"},
        {.action = Action::Help, .help = "show this help message and exit"});
  }
}

ArgvQuotingParser::~ArgvQuotingParser() = default;

const Argument& ArgvQuotingParser::add_argument(const std::string& option_string, ArgumentSpec kw) {
  return add(*groups_.front(), {option_string}, std::move(kw));
}

ArgumentGroup& ArgvQuotingParser::add_argument_group(std::string title, std::string description) {
  // Each group is allocated on its own, so the returned reference stays valid when more groups are
  // added.
  groups_.emplace_back(new ArgumentGroup(*this, std::move(title), std::move(description)));
  return *groups_.back();
}

// Checks and completes the definition before the parser changes: up to and including the conflict
// test, a throw leaves the index, the groups and the option list as they were.
const Argument& ArgvQuotingParser::add(ArgumentGroup& group,
                                       std::vector<std::string> option_strings, ArgumentSpec kw) {
  for (const auto& s : option_strings) {
    // Every option needs a leading dash, so positional arguments cannot be defined; such words end
    // up in the remaining list.
    if (s.empty() || s[0] != '-') {
      throw ValueError(
          fmt::format("invalid option string {}: must start with a character '-'", quote_str(s)));
    }
  }
  auto arg = std::make_unique<Argument>(Argument{std::move(kw), std::move(option_strings)});
  if (arg->dest.empty()) {
    // The first two-dash option string names the destination, else the first one.
    auto it = std::find_if(arg->option_strings.begin(), arg->option_strings.end(),
                           [](const std::string& s) { return s.size() > 1 && s[1] == '-'; });
    // For {"-h", "--help"} this picks "--help" and gives "help". "-clean_file" has no two-dash
    // form and gives "clean_file", the same destination as "--clean-file".
    const std::string& source = it != arg->option_strings.end() ? *it : arg->option_strings[0];
    std::string dest = source.substr(source.find_first_not_of('-') == std::string::npos
                                         ? source.size()
                                         : source.find_first_not_of('-'));
    // Happens when the option string consists of dashes alone.
    if (dest.empty()) {
      throw ValueError(fmt::format("dest= is required for options like {}", quote_str(source)));
    }
    std::replace(dest.begin(), dest.end(), '-', '_');
    arg->dest = std::move(dest);
  }

  if (arg->nargs != "" && arg->nargs != "+" && arg->nargs != "*") {
    throw ValueError(fmt::format("argument {}: invalid nargs value {}", argument_name(*arg),
                                 quote_str(arg->nargs)));
  }
  if (const Action* a = arg->builtin(); a && is_flag_action(*arg)) {
    // take_action looks at type and choices only for options that take values, so on a flag they
    // would be ignored without a word.
    if (!arg->nargs.empty() || arg->type.convert || !arg->choices.empty() || arg->metavar) {
      throw ValueError(
          fmt::format("argument {}: action {} takes no values (no nargs, type, "
                      "choices or metavar)",
                      argument_name(*arg), action_name(*a)));
    }
  }
  // Calling an empty std::function throws std::bad_function_call; refusing it here reports the
  // fault at definition and not in the middle of a parse.
  if (const auto* fn = std::get_if<CustomAction>(&arg->action); fn && !*fn) {
    throw ValueError(fmt::format("argument {}: empty custom action", argument_name(*arg)));
  }

  // Help gets no default on purpose: an absent one keeps its destination out of the parsed dict.
  if (!arg->default_) {
    const Action* a = arg->builtin();
    if (!a || *a == Action::Store || *a == Action::StoreConst || *a == Action::Append) {
      arg->default_ = Value();
    } else if (*a == Action::StoreTrue) {
      arg->default_ = Value(false);
    } else if (*a == Action::StoreFalse) {
      arg->default_ = Value(true);
    }
  }
  // The two boolean actions overwrite any constant given in the definition; StoreConst keeps the
  // caller's.
  if (const Action* a = arg->builtin()) {
    if (*a == Action::StoreTrue) arg->const_ = Value(true);
    if (*a == Action::StoreFalse) arg->const_ = Value(false);
  }

  std::vector<std::string> conflicts;
  for (const auto& s : arg->option_strings) {
    if (by_option_.count(s)) conflicts.push_back(s);
  }
  if (!conflicts.empty()) {
    throw ArgumentError(fmt::format("argument {}: conflicting option string{}: {}",
                                    argument_name(*arg), conflicts.size() > 1 ? "s" : "",
                                    join(conflicts, ", ")));
  }

  for (const auto& s : arg->option_strings) {
    // The pointer stays valid because the Argument lives on the heap; moving its unique_ptr into
    // arguments_ below does not move the object.
    by_option_.emplace(s, arg.get());
    // A single option such as "-1" changes the reading of all number-like words: an unknown "-5"
    // then counts as an option and no longer as a value.
    if (looks_like_negative_number(s)) has_negative_number_options_ = true;
  }
  // Must come before the move on the next line, which leaves arg null.
  group.arguments_.push_back(arg.get());
  arguments_.push_back(std::move(arg));
  return *arguments_.back();
}

ParseResult ArgvQuotingParser::parse_known_args(const std::vector<std::string>& args) const {
  ParseResult result{Value::dict(), {}};
  Value& ns = result.ns;
  for (const auto& arg : arguments_) {
    // When options share a destination, the first one added supplies the default. Defaults go in
    // as they are, neither converted nor checked against the choices.
    if (arg->default_ && !ns.contains(arg->dest)) ns.set(arg->dest, *arg->default_);
  }

  // Classify every argument first: a value never starts where an option-looking
  // argument stands, known or not, so that options of other parsers stay whole.
  struct Word {
    enum { Value, Option, DoubleDash } kind = Value;
    const Argument* arg = nullptr;  // null for an option of some other parser
    std::string option_string;
    std::optional<std::string> explicit_value;  // the part after "=" in "--x=1"
  };
  std::vector<Word> words(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    Word& w = words[i];
    if (s == "--") {
      w.kind = Word::DoubleDash;
      // The remaining words keep their initial kind, Value.
      break;  // what follows are values, whatever they look like
    }
    // Skips ordinary words and a lone "-", which stay values.
    if (s.size() < 2 || s[0] != '-') continue;
    // The whole word is tried before any split at "=", and only exact names match; abbreviations
    // are not recognised.
    if (auto it = by_option_.find(s); it != by_option_.end()) {
      w = {Word::Option, it->second, s, std::nullopt};
      continue;
    }
    // Only the first "=" splits, so "--x=a=b" gives the value "a=b", and "--x=" gives an explicit
    // empty one.
    if (auto eq = s.find('='); eq != std::string::npos) {
      if (auto it = by_option_.find(std::string_view(s).substr(0, eq)); it != by_option_.end()) {
        w = {Word::Option, it->second, s.substr(0, eq), s.substr(eq + 1)};
        continue;
      }
    }
    if (looks_like_negative_number(s) && !has_negative_number_options_) continue;
    // An unknown dash word containing a blank, such as "-a b" passed as one argument, stays a
    // value.
    if (s.find(' ') != std::string::npos) continue;
    // The null arg sets the word apart: it ends the values of the option before it, yet is passed
    // through to the other parsers.
    w = {Word::Option, nullptr, s, std::nullopt};
  }

  std::size_t i = 0;
  while (i < args.size()) {
    const Word& w = words[i];
    // Values that no option claimed land here too, so "--other 5" meant for another parser passes
    // through whole and in order.
    if (w.kind != Word::Option || !w.arg) {
      result.remaining.push_back(args[i]);
      // The "--" itself has just been kept; everything after it follows unread.
      if (w.kind == Word::DoubleDash) {
        result.remaining.insert(result.remaining.end(), args.begin() + i + 1, args.end());
        break;
      }
      ++i;
      continue;
    }
    const Argument& arg = *w.arg;
    std::vector<std::string> values;
    if (w.explicit_value) {
      if (!arg.takes_values()) {
        error(fmt::format("argument {}: ignored explicit argument {}", argument_name(arg),
                          quote_str(cut_text(*w.explicit_value))));
      }
      // An explicit value stands alone even for nargs "+": in "--x=1 2" the option gets "1" and
      // "2" goes to the remaining list.
      values.push_back(*w.explicit_value);
      ++i;
    } else {
      std::size_t start = i + 1;
      std::size_t available = 0;
      // Counts the values directly after the option; another option, known or not, or "--" ends
      // the run.
      while (start + available < args.size() && words[start + available].kind == Word::Value) {
        ++available;
      }
      std::size_t take = 0;
      if (arg.takes_values()) {
        if (arg.nargs.empty()) {
          if (available < 1)
            error(fmt::format("argument {}: expected one argument", argument_name(arg)));
          take = 1;
        } else {
          if (arg.nargs == "+" && available < 1) {
            error(fmt::format("argument {}: expected at least one argument", argument_name(arg)));
          }
          take = available;
        }
      }
      // For {"--f", "a", "b", "--g"} with nargs "+", start is 1 and take is 2, so i moves on to 3.
      // With one value expected only "a" is taken, and "b" goes to the remaining list.
      values.assign(args.begin() + start, args.begin() + start + take);
      i = start + take;
    }
    // Actions run in command-line order while the scan goes on. A later occurrence can therefore
    // replace an earlier value, and help is printed before any mistake further along is noticed.
    take_action(arg, values, w.option_string, ns);
  }
  return result;
}

void ArgvQuotingParser::take_action(const Argument& arg, const std::vector<std::string>& values,
                                    const std::string& option_string, Value& ns) const {
  const Action* builtin = arg.builtin();
  if (builtin && *builtin == Action::Help) {
    // Nothing has been stored for this option; the throw abandons the parse and its half-filled
    // dict.
    print_help();
    throw SystemExit(0);
  }

  auto convert = [&](const std::string& text) {
    Value v;
    if (!arg.type.convert) {
      v = Value(text);
    } else {
      try {
        v = arg.type.convert(text);
      } catch (const ArgumentTypeError& e) {
        // The converter's own message is shown for this type, a general one for ValueError and
        // TypeError, and other exceptions pass through to the caller.
        error(fmt::format("argument {}: {}", argument_name(arg), cut_text(e.message())));
      } catch (const ValueError&) {
        // With the type name "int" this reads "invalid int value: 'x'"; without a name it is
        // "invalid value: 'x'".
        error(fmt::format("argument {}: invalid {}value: {}", argument_name(arg),
                          arg.type.name.empty() ? "" : arg.type.name + " ",
                          quote_str(cut_text(text))));
      } catch (const TypeError&) {
        error(fmt::format("argument {}: invalid {}value: {}", argument_name(arg),
                          arg.type.name.empty() ? "" : arg.type.name + " ",
                          quote_str(cut_text(text))));
      }
    }
    // The comparison uses converted values, so with the INT type the text "01" matches a choice of
    // 1.
    if (!arg.choices.empty() &&
        std::find(arg.choices.begin(), arg.choices.end(), v) == arg.choices.end()) {
      std::vector<std::string> shown;
      for (const auto& c : arg.choices) shown.push_back(c.repr());
      error(fmt::format("argument {}: invalid choice: {} (choose from {})", argument_name(arg),
                        cut_text(v.repr()), join(shown, ", ")));
    }
    return v;
  };

  Value value;
  if (arg.takes_values()) {
    if (arg.nargs.empty()) {
      // parse_known_args passes exactly one text in this case, so at(0) does not throw.
      value = convert(values.at(0));
    } else {
      value = Value::list();
      // Each text is converted and checked against the choices by itself. With nargs "*" and no
      // texts the list stays empty.
      for (const auto& text : values) value.append(convert(text));
    }
  }

  if (const auto* fn = std::get_if<CustomAction>(&arg.action)) {
    (*fn)(arg, *this, ns, value, option_string);
    // The switch below dereferences builtin, which is null for a custom action, so this return
    // must come first.
    return;
  }
  switch (*builtin) {
    case Action::Store:
      ns.set(arg.dest, value);
      break;
    case Action::StoreConst:
    case Action::StoreTrue:
    case Action::StoreFalse:
      ns.set(arg.dest, arg.const_);
      break;
    case Action::Append: {
      // A fresh list each parse: the default list must never collect values.
      Value current = ns.get(arg.dest);
      Value items;
      if (current.is_none()) {
        items = Value::list();
      } else if (current.is_list()) {
        items = current.shallow_copy();
      } else {
        throw TypeError(fmt::format("argument {}: cannot append to a default of type {}",
                                    argument_name(arg), quote_str(current.type_name())));
      }
      // Each occurrence adds one entry: with nargs "+" and the INT type, "--x 1 2 --x 3" gives
      // [[1, 2], [3]]. Entries of a default list stay in front.
      items.append(value);
      ns.set(arg.dest, items);
      break;
    }
    case Action::Help:
      break;
  }
}

std::unique_ptr<HelpFormatter> ArgvQuotingParser::make_formatter() const {
  // A new formatter is made for each call, so changes to prog or formatter_class after
  // construction take effect.
  if (formatter_class) return formatter_class(prog);
  return std::make_unique<HelpFormatter>(prog);
}

std::string ArgvQuotingParser::format_usage() const {
  return make_formatter()->format_usage(*this);
}

std::string ArgvQuotingParser::format_help() const { return make_formatter()->format_help(*this); }

void ArgvQuotingParser::print_usage(std::FILE* out) const {
  std::string text = format_usage();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void ArgvQuotingParser::print_help(std::FILE* out) const {
  std::string text = format_help();
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushed here so that the text is out before take_action throws SystemExit.
  std::fflush(out);
}

void ArgvQuotingParser::error(const std::string& message) const {
  throw ArgsParseError(fmt::format("{}: error: {}", prog, message));
}

Value parse_cli_args(const ArgvQuotingParser& parser, const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  // The guard matters: begin() + 1 on an empty vector is undefined.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  return parser.parse_known_args(args).ns;
}

Value parse_given_cli_args(const ArgvQuotingParser& parser, const std::vector<std::string>& argv) {
  // The full parse comes first, so a bad command line throws here just as it does in
  // parse_cli_args.
  const Value all = parse_cli_args(parser, argv);
  // The parser classifies a word as one of its options exactly when it equals
  // an option string (or starts with one followed by "="), so the same test
  // finds the options given.
  std::vector<std::string> given;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    for (const auto& arg : parser.arguments()) {
      for (const auto& s : arg->option_strings) {
        // With the option "--x", the word "--x=1" matches because "=" stands right after the name,
        // while "--xy=1" has "y" there. The size test keeps that index inside the word.
        if (word == s || (word.size() > s.size() && word.compare(0, s.size(), s) == 0 &&
                          word[s.size()] == '=')) {
          given.push_back(arg->dest);
        }
      }
    }
  }
  Value out = Value::dict();
  for (const auto& [key, value] : all.as_dict()) {
    // Options given on the command line keep the value from the full parse, even when it equals
    // the default; the others are dropped.
    if (std::find(given.begin(), given.end(), key.as_str()) != given.end()) out.set(key, value);
  }
  return out;
}

void consolidate_usage_help(ArgvQuotingParser& parser, std::vector<std::string>& usages,
                            std::vector<std::string>& helps) {
  const std::string usage = parser.format_usage();
  if (auto bracket = usage.find('['); bracket != std::string::npos) {
    std::string rest = usage.substr(bracket);
    rest.erase(rest.find_last_not_of(" \t\n\r\f\v") + 1);
    usages.emplace_back("\n");
    // This builds a string of bracket blanks. For "usage: prog [-h]" the bracket stands at
    // position 12, so 12 blanks line "[-h]" up with its old column.
    usages.emplace_back(bracket, ' ');
    usages.push_back(std::move(rest));
  }
  // The order matters: the usage text was taken above while it was still available, and the help
  // is formatted only after suppression so that it does not repeat the usage.
  parser.usage = std::string(SUPPRESS);
  std::string help = parser.format_help();
  if (!help.empty()) helps.push_back(std::move(help));
}

}  // namespace korvo::argparse
