/*
 * Walks the words of a command line beside a CLI11 command tree, without running the library's own
 * parse, and records what they say or the first usage problem they contain. The walk keeps a
 * current command that moves down the tree as command names match; option words are looked up
 * there and in the parents it falls through to, and other words fill its positionals in order.
 * When the words run out without a fault, a last check looks for missing commands, positionals and
 * required options. The recorded option and positional values later help reword a conversion error
 * thrown by the library.
 */
#include "tools/parvolin/command_line.h"

#include <algorithm>
#include <cctype>

#include "tools/parvolin/arguments.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

std::string Quoted(std::string_view word) {
  return "'" + EscapeControls(word) + "'";
}

// A CLI11 flag expects zero values, so for it the following word stays a word of its own.
bool TakesValue(const CLI::Option* option) {
  return option->get_expected_max() != 0;
}

// The first long name stands for the option in comparisons such as "--json" and as the key in the
// outline's values. The library stores long names without dashes, hence the prefix.
std::string LongName(const CLI::Option* option) {
  return option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames()[0];
}

// An option word: "--name", "--name=value", "-h"; not "-" (stdin) nor a negative number.
bool IsOptionWord(std::string_view word) {
  // The size test comes first so that word[1] exists, and the cast keeps isdigit defined for bytes
  // above 127. "-5" and "-.5" are therefore read as positionals. "--" would pass this test, which
  // is why Read looks for it earlier.
  return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])) &&
         word[1] != '.';
}

// A command the usage errors name: "parvolin", "parvolin call", "parvolin user add".
struct Command {
  const CLI::App* app;
  std::string path;
};

std::string HelpOf(const Command& command) {
  return "`" + command.path + " --help`";
}

// The empty filter makes the library return the declared subcommands; the overload without an
// argument gives those already parsed.
std::vector<const CLI::App*> Subcommands(const CLI::App* app) {
  return app->get_subcommands({});
}

// The commands a person is shown: not the hidden ones (the build's `generate`).
std::vector<std::string> ShownNames(const CLI::App* app) {
  // Hiding affects messages alone: ReadPositional matches against Subcommands, so a hidden command
  // still works when typed.
  std::vector<std::string> names;
  for (const CLI::App* sub : Subcommands(app))
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  return names;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
  return all;
}

// Keeps the library's order, which ReadPositional relies on when it uses its position as an index
// into this list.
std::vector<const CLI::Option*> Positionals(const CLI::App* app) {
  std::vector<const CLI::Option*> positionals;
  for (const CLI::Option* o : app->get_options({}))
    if (o->get_positional()) positionals.push_back(o);
  return positionals;
}

// "KIND [CLASS]": the words a command takes after its name.
std::string PositionalUsage(const CLI::App* app) {
  std::string usage;
  for (const CLI::Option* o : Positionals(app)) {
    // A positional taking several words gets dots, and an optional one brackets: an optional FILE
    // of up to three words shows as "[FILE...]".
    std::string word = o->get_name();
    if (o->get_items_expected_max() > 1) word += "...";
    usage += (usage.empty() ? "" : " ") + (o->get_required() ? word : "[" + word + "]");
  }
  if (app->get_prefix_command()) usage += " [ARGS...]";
  return usage;
}

// The commands whose options a word at `app` reaches: itself, then up while each falls through.
std::vector<const CLI::App*> Reach(const CLI::App* app) {
  // Starts with `app` itself, so the result is never empty and callers may use back().
  std::vector<const CLI::App*> reach{app};
  while (reach.back()->get_fallthrough() && reach.back()->get_parent())
    reach.push_back(reach.back()->get_parent());
  return reach;
}

// The earlier command in the list wins, so with Reach an option of the command itself hides one of
// the same name in a parent.
const CLI::Option* FindOption(const std::vector<const CLI::App*>& apps, const std::string& name) {
  for (const CLI::App* a : apps)
    if (const CLI::Option* o = a->get_option_no_throw(name); o && !o->get_positional()) return o;
  return nullptr;
}

class Reader {
 public:
  Reader(const CLI::App& app, std::span<char* const> args) : args_(args) {
    current_ = {&app, app.get_name()};
  }

  CommandLineOutline Read() {
    // Stays at the full count unless a method's arguments begin. For "call", "M", "--x", where M
    // starts them, it becomes 2 and "--x" is passed on unread.
    outline_.parsed_words = args_.size();
    for (std::size_t i = 0; i < args_.size() && !outline_.problem; ++i) {
      std::string_view word = args_[i];
      // Only the first "--" is swallowed; a second one goes to ReadPositional like other words
      // after it.
      if (!options_ended_ && word == "--") {
        options_ended_ = true;
      } else if (!options_ended_ && IsOptionWord(word)) {
        ReadOption(word, i);
      } else if (ReadPositional(word)) {
        outline_.parsed_words = i + 1;
        outline_.method_arguments.assign(args_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                         args_.end());
        break;
      }
    }
    if (!outline_.problem && !arguments_started_) CheckComplete();
    // A request for help read before the fault outranks it: "parvolin user --help" lacks a
    // subcommand, yet leaves no problem.
    if (outline_.help) outline_.problem.reset();
    // The reading stopped at the fault: a JSON form asked for after it still applies.
    if (outline_.problem)
      for (std::size_t i = 0; i < args_.size(); ++i) {
        const std::string_view word = args_[i];
        if (word == "--json" || word == "--format=json" ||
            (word == "--format" && i + 1 < args_.size() &&
             std::string_view(args_[i + 1]) == "json"))
          outline_.json = true;
      }
    return outline_;
  }

 private:
  void Fail(std::string message) {
    // The first problem is kept, since later ones may just follow from it.
    if (!outline_.problem) outline_.problem = std::move(message);
  }

  void ReadOption(std::string_view word, std::size_t& i) {
    // Only long options are split at '='. "--format=json" gives the name "--format" and the value
    // "json"; a short option is looked up as the whole word.
    const std::size_t eq = word.starts_with("--") ? word.find('=') : std::string_view::npos;
    const std::string name(word.substr(0, eq));
    const std::vector<const CLI::App*> reach = Reach(current_.app);
    const CLI::Option* option = FindOption(reach, name);
    if (!option) {
      // An option of a command further up that this one does not pass up (`call`'s).
      std::vector<const CLI::App*> above;
      // The last command in `reach` is where falling through stops, so its parent is the first one
      // not yet searched.
      for (const CLI::App* a = reach.back()->get_parent(); a; a = a->get_parent())
        above.push_back(a);
      // The hint cuts the last command from the path, "parvolin user add" becoming "parvolin
      // user", and puts the option there. A parent exists in this branch, so the path contains a
      // space.
      if (FindOption(above, name))
        return Fail("the option " + Quoted(name) + " goes before '" + current_.app->get_name() +
                    "': " + current_.path.substr(0, current_.path.rfind(' ')) + " " + name +
                    " ... " + current_.app->get_name() + " " + PositionalUsage(current_.app));
      std::vector<std::string> names;
      for (const CLI::App* a : reach)
        for (const CLI::Option* o : a->get_options({}))
          if (!o->get_positional()) names.push_back(LongName(o));
      return Fail("unknown option " + Quoted(name) + DidYouMean(name, names) + "; " +
                  HelpOf(current_) + " lists the options");
    }
    // The pointer test catches the current command's help option under whatever name; the name
    // tests also cover options found in a parent.
    if (option == current_.app->get_help_ptr() || LongName(option) == "--help" ||
        LongName(option) == "--version")
      outline_.help = true;
    if (LongName(option) == "--json") outline_.json = true;
    seen_.push_back(option);
    if (!TakesValue(option)) return;
    std::string value;
    if (eq != std::string_view::npos) {
      // "--name=" counts as given, with an empty value.
      value = word.substr(eq + 1);
    } else if (i + 1 < args_.size()) {
      // Advances the loop index in Read, so the value is not read again as a word. It is taken
      // even if it starts with a dash.
      value = args_[++i];
    } else {
      return Fail("the option " + Quoted(name) + " needs a value (" + option->get_type_name() +
                  "); " + HelpOf(current_) + " tells more");
    }
    if (LongName(option) == "--format" && value == "json") outline_.json = true;
    outline_.values.emplace_back(LongName(option), value);
  }

  // Whether the words after this one are a method's arguments.
  bool ReadPositional(std::string_view word) {
    // A command with subcommands takes a word as one of their names and nothing else; positionals
    // are filled only at a command without any.
    const std::vector<const CLI::App*> subs = Subcommands(current_.app);
    if (!subs.empty() && options_ended_) {
      Fail("'--' ends the options and the commands: " + Quoted(word) +
           " after it is no command; give the command before '--'");
      return false;
    }
    if (!subs.empty()) {
      for (const CLI::App* sub : subs) {
        if (sub->get_name() != word) continue;
        // Holds the top command alone: for "user add" it stays "user".
        if (outline_.command.empty()) outline_.command = word;
        current_ = {sub, current_.path + " " + sub->get_name()};
        positional_ = 0;
        given_ = 0;
        return false;
      }
      if (current_.app->get_parent() == nullptr) {
        Fail(Quoted(word) + " is not a parvolin command" +
             DidYouMean(word, ShownNames(current_.app)) + "; `parvolin --help` lists them");
      } else {
        Fail(Quoted(word) + " is not a command of '" + current_.path + "'" +
             DidYouMean(word, ShownNames(current_.app)) + "; its commands are " +
             Listed(ShownNames(current_.app)));
      }
      return false;
    }
    const std::vector<const CLI::Option*> positionals = Positionals(current_.app);
    // Also guards the index below; a command without positionals fails here on its first word.
    if (positional_ >= positionals.size()) {
      const std::string usage = PositionalUsage(current_.app);
      Fail(Quoted(word) + " is one word too many: '" + current_.path + "' takes " +
           (usage.empty() ? "no words after it" : usage) + "; " + HelpOf(current_) + " tells more");
      return false;
    }
    const CLI::Option* option = positionals[positional_];
    outline_.values.emplace_back(option->get_name(), word);
    // With a maximum of two, the first word leaves given_ at 1 and the positional open; the second
    // makes it 2, moves on and resets the count.
    if (++given_ >= static_cast<std::size_t>(option->get_items_expected_max())) {
      ++positional_;
      given_ = 0;
    }
    // The first positional of a command taking the rest as they are (call's METHOD).
    arguments_started_ = current_.app->get_prefix_command();
    return arguments_started_;
  }

  // What the command chosen needs and was not given.
  void CheckComplete() {
    const CLI::App* app = current_.app;
    // Where a subcommand is optional, the checks below still apply.
    if (!Subcommands(app).empty() && app->get_require_subcommand_min() > 0) {
      if (app->get_parent() == nullptr)
        return Fail("no command given: the commands are " + Listed(ShownNames(app)) +
                    "; `parvolin --help` tells more");
      return Fail("'" + current_.path + "' needs one of its commands: " + Listed(ShownNames(app)));
    }
    const std::vector<const CLI::Option*> positionals = Positionals(app);
    // Positionals before positional_ are full. The one at positional_ counts as given once it has
    // a word, even if it could take more.
    for (std::size_t p = positional_; p < positionals.size(); ++p)
      if (positionals[p]->get_required() && !(p == positional_ && given_ > 0))
        return Fail("'" + current_.path + "' needs " + positionals[p]->get_name() + " (" +
                    current_.path + " " + PositionalUsage(app) + "); " + HelpOf(current_) +
                    " tells more");
    // Looks as far up as ReadOption does, so an option required by a parent may be given after the
    // subcommand. Comparing pointers works because both sides come from the same tree.
    for (const CLI::App* a : Reach(app))
      for (const CLI::Option* o : a->get_options({}))
        if (!o->get_positional() && o->get_required() &&
            std::find(seen_.begin(), seen_.end(), o) == seen_.end())
          return Fail("'" + current_.path + "' needs " + LongName(o) + " " + o->get_type_name() +
                      "; " + HelpOf(current_) + " tells more");
  }

  std::span<char* const> args_;
  Command current_;
  CommandLineOutline outline_;
  // Holds flags as well as options with values, for the required check.
  std::vector<const CLI::Option*> seen_;
  std::size_t positional_ = 0;  // the positional of `current_` that the next word fills
  std::size_t given_ = 0;       // the words it has so far
  bool options_ended_ = false;
  // Once set, Read stops and skips CheckComplete.
  bool arguments_started_ = false;
};

}  // namespace

// `args` must not include the program name, as its first word is already read as an option or
// command.
CommandLineOutline ReadCommandLine(const CLI::App& app, std::span<char* const> args) {
  return Reader(app, args).Read();
}

std::string UsageMessage(const CLI::ParseError& error, const CommandLineOutline& outline) {
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ConversionError*>(&error)) {
    // The culprit is the first recorded pair whose name and value both occur in the library's
    // text; without one, that text is shown instead.
    for (const auto& [name, value] : outline.values)
      if (what.find(name) != std::string::npos && what.find(value) != std::string::npos)
        return name + ": " + Quoted(value) + " is not a whole number in its range";
  }
  return what + "; `parvolin --help` tells more";
}

// Searches the whole tree whatever command is in use, and ignores a value: "--port=80" is looked
// up as "--port".
bool NamesOption(const CLI::App& app, std::string_view word) {
  if (!word.starts_with("--")) return false;
  const std::string name(word.substr(0, word.find('=')));
  if (const CLI::Option* o = app.get_option_no_throw(name); o && !o->get_positional()) return true;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (NamesOption(*sub, word)) return true;
  return false;
}

}  // namespace client
