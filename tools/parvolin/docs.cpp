/*
 * Walks the CLI::App tree that the program parses with and prints it as a bash script, a zsh
 * script or a roff manual page. WriteGenerated picks the writer; the small helpers above the
 * writers turn commands and options into word lists, and ZshText and Roff escape help text for the
 * target syntax. The nodes are only read, so the tree must be fully defined before the call. Some
 * commands and options (call, list, demo, --format, --profile) are named in the script text
 * itself, because they complete to something the definitions do not tell.
 */
#include "tools/parvolin/docs.h"

#include <set>
#include <vector>

#include "tools/parvolin/commands.h"
#include "tools/parvolin/settings.h"

namespace client {
namespace {

// Offered by both completions as the values of --format; keep it in step with the formats the
// program accepts.
constexpr const char* kFormats = "table json csv tsv";

// The empty filter asks CLI11 for every defined subcommand, whereas a call with no argument would
// give only those parsed. An empty group marks a hidden command, such as generate, which therefore
// stays out of the completions and the manual.
std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_group().empty()) commands.push_back(sub);
  return commands;
}

// Positional words are left out, since a completion cannot offer them as text to type.
std::vector<const CLI::Option*> Flags(const CLI::App& app) {
  std::vector<const CLI::Option*> flags;
  for (const CLI::Option* o : app.get_options({}))
    if (!o->get_positional()) flags.push_back(o);
  return flags;
}

// A flag takes no value; every other option takes one.
bool TakesValue(const CLI::Option* option) {
  return option->get_expected_max() != 0;
}

std::string LongName(const CLI::Option* option) {
  // An option defined as -h,--help gives "--help"; one without a long name falls back to the name
  // CLI11 reports.
  return option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames()[0];
}

// The options of `app` by their long names, but for those its parent has too (a command's
// --help, call's --format): each is offered once.
std::string OptionWords(const CLI::App& app) {
  std::string words;
  for (const CLI::Option* o : Flags(app)) {
    const CLI::App* parent = app.get_parent();
    // Only the direct parent is asked. The program has no parent, so all its own options stay.
    if (parent && parent->get_option_no_throw(LongName(o))) continue;
    words += (words.empty() ? "" : " ") + LongName(o);
  }
  return words;
}

std::string ListKindWords() {
  std::string words;
  for (const ListKind& k : ListKinds()) words += (words.empty() ? "" : " ") + std::string(k.name);
  return words;
}

// The first line of a help text.
std::string Summary(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Every option of `app` and of its commands, at any depth, that takes a value: the words after
// which the completion offers no word of its own, and which its scan steps over.
void CollectValued(const CLI::App& app, std::set<std::string>& valued) {
  // The scripts match these names without regard to the command, so a name must not be a flag in
  // one command and take a value in another. The set merges repeats, such as the --format of the
  // program and of call.
  for (const CLI::Option* o : Flags(app))
    if (TakesValue(o)) valued.insert(LongName(o));
  for (const CLI::App* sub : app.get_subcommands({})) CollectValued(*sub, valued);
}

std::string Names(const std::vector<const CLI::App*>& commands) {
  std::string names;
  for (const CLI::App* c : commands) names += (names.empty() ? "" : " ") + c->get_name();
  return names;
}

// The case arm adding the options of `command` (its words in `path`) to those offered.
void WriteOptionArms(const CLI::App& command, const std::string& path, std::ostream& out) {
  // A command without options of its own gets no arm, but its subcommands are still visited.
  if (!OptionWords(command).empty())
    out << "      '" << path << "') options+=' " << OptionWords(command) << "' ;;\n";
  for (const CLI::App* sub : command.get_subcommands({}))
    WriteOptionArms(*sub, path + " " + sub->get_name(), out);
}

void WriteBash(const CLI::App& app, std::ostream& out) {
  std::set<std::string> valued_set;
  CollectValued(app, valued_set);
  std::string valued;
  // The set is sorted, so the script comes out the same on each run. Joined with "|", the names
  // form a shell case pattern, used both for the word before the cursor and in the scan.
  for (const std::string& name : valued_set) valued += (valued.empty() ? "" : "|") + name;
  // The case on $prev takes the first match, so the arms for --format, files and --profile must
  // stand before the general one, whose list repeats them. The scan then finds command, sub and
  // method among the words before the cursor. An option with a value advances i once more: in
  // `parvolin --user 7 call`, i goes from 1 to 3, so command becomes call and not 7. Once method
  // is set the scan stops, and a word starting with '-' gets no completion, because it is an
  // argument of the method.
  out << "# bash completion for parvolin; written by `parvolin generate bash`\n"
         "_parvolin_methods() {\n"
         "  \"$1\" --format tsv methods 2>/dev/null | tail -n +2 | cut -f2\n"
         "}\n"
         "_parvolin_profiles() {\n"
         "  sed -n 's/^[[:space:]]*\\[\\(.*\\)\\][[:space:]]*$/\\1/p' \\\n"
         "    \"${XDG_CONFIG_HOME:-$HOME/.config}/parvolin/config\" 2>/dev/null\n"
         "}\n"
         "_parvolin() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local command='' sub='' method='' i word\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n"
         "    --format) COMPREPLY=($(compgen -W '"
      << kFormats
      << "' -- \"$cur\")); return ;;\n"
         "    --registry|--token-file) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         "    --profile) COMPREPLY=($(compgen -W \"$(_parvolin_profiles)\" -- \"$cur\")); return "
         ";;\n"
         "    "
      << valued
      << ") return ;;\n"
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    [[ -n $method ]] && break  # the rest are the method's arguments\n"
         "    case $word in\n"
         "      "
      << valued
      << ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) if [[ -z $command ]]; then command=$word\n"
         "         elif [[ $command == call ]]; then method=$word\n"
         "         elif [[ -z $sub ]]; then sub=$word; fi ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ $cur == -* ]]; then\n"
         "    [[ -n $method ]] && return\n"
         "    local options='"
      << OptionWords(app)
      << "'\n"
         "    case $command in\n";
  // The script's options variable already holds the program's options; each arm appends what the
  // command adds. OptionWords has dropped the shared ones, so no word is offered twice.
  for (const CLI::App* c : Commands(app))
    if (!OptionWords(*c).empty())
      out << "      " << c->get_name() << ") options+=' " << OptionWords(*c) << "' ;;\n";
  out << "    esac\n"
         "    case \"$command $sub\" in\n";
  // These arms match command and subcommand together, as in 'user add', so they apply only once
  // both words are on the line.
  for (const CLI::App* c : Commands(app))
    for (const CLI::App* sub : c->get_subcommands({}))
      WriteOptionArms(*sub, c->get_name() + " " + sub->get_name(), out);
  // From here the cursor is on a plain word. The method list comes from running the program as the
  // user typed it (COMP_WORDS[0]); in the helper, tail drops the heading row and cut keeps the
  // second column. For list and demo, sub holds the first word after the command, so nothing more
  // is offered once it is there.
  out << "    esac\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  case $command in\n"
         "    '') COMPREPLY=($(compgen -W '"
      << Names(Commands(app))
      << "' -- \"$cur\")) ;;\n"
         "    call) [[ -z $method ]] && COMPREPLY=($(compgen -W \"$(_parvolin_methods "
         "\"${COMP_WORDS[0]}\")\" -- \"$cur\")) ;;\n"
         "    list) [[ -z $sub ]] && COMPREPLY=($(compgen -W '"
      << ListKindWords()
      << "' -- \"$cur\")) ;;\n"
         "    demo) [[ -z $sub ]] && COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
  for (const CLI::App* c : Commands(app))
    if (!c->get_subcommands({}).empty())
      out << "    " << c->get_name() << ") [[ -z $sub ]] && COMPREPLY=($(compgen -W '"
          << Names(c->get_subcommands({})) << "' -- \"$cur\")) ;;\n";
  out << "  esac\n"
         "}\n"
         "complete -F _parvolin parvolin\n";
}

// Text inside a zsh _arguments or _describe entry: brackets and colons are its syntax.
std::string ZshText(const std::string& text) {
  std::string out;
  // Only the first line is used, which keeps each entry on one line of the script.
  for (char c : Summary(text)) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    // The entries stand in single quotes, where a backslash does not escape: the quote is closed,
    // an escaped one written, and the quoting opened again.
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

std::string ZshOptionSpecs(const CLI::App& app, const std::string& indent) {
  std::string entries;
  for (const CLI::Option* o : Flags(app)) {
    std::string entry = "'" + LongName(o) + "[" + ZshText(o->get_description()) + "]";
    // The specially completed options also take values, so they must be tested before TakesValue.
    // The format option becomes '--format[Output\: table (the default), json, csv or
    // tsv]:format:(table json csv tsv)'. The part after the bracket tells zsh that a value
    // follows; a flag gets none. For --profile, "->profile" sets the state that WriteZsh's script
    // handles in its profile arm.
    if (LongName(o) == "--format")
      entry += ":format:(" + std::string(kFormats) + ")";
    else if (LongName(o) == "--registry")
      entry += ":file:_files";
    else if (LongName(o) == "--profile")
      entry += ":profile:->profile";
    else if (TakesValue(o))
      entry += ":" + ZshText(o->get_type_name()) + ":";
    // Each entry ends in a line continuation, so the caller must write a further argument after
    // the last one.
    entries += indent + entry + "' \\\n";
  }
  return entries;
}

void WriteZsh(const CLI::App& app, std::ostream& out) {
  out << "#compdef parvolin\n"
         "# zsh completion for parvolin; written by `parvolin generate zsh`\n"
         "_parvolin() {\n"
         "  local curcontext=$curcontext state line\n"
         "  local -a commands kinds methods\n"
         "  commands=(\n";
  for (const CLI::App* c : Commands(app))
    out << "    '" << c->get_name() << ":" << ZshText(c->get_description()) << "'\n";
  out << "  )\n  kinds=(\n";
  for (const ListKind& k : ListKinds())
    out << "    '" << k.name << ":" << ZshText(std::string(k.description)) << "'\n";
  // _arguments reports through state and line, and -C changes curcontext, which is why the script
  // makes all three local. The double colon in '*::argument' renumbers the words from the command
  // on: $line[1] is the command and CURRENT == 2 the word right after it.
  out << "  )\n"
         "  _arguments -C \\\n"
      << ZshOptionSpecs(app, "    ")
      << "    '1:command:->command' \\\n"
         "    '*::argument:->argument'\n"
         "  case $state in\n"
         "    command) _describe command commands ;;\n"
         "    profile)\n"
         "      local -a profiles\n"
         "      profiles=(${(f)\"$(sed -n 's/^[[:space:]]*\\[\\(.*\\)\\][[:space:]]*$/\\1/p' \\\n"
         "        \"${XDG_CONFIG_HOME:-$HOME/.config}/parvolin/config\" 2>/dev/null)\"})\n"
         "      _describe profile profiles ;;\n"
         "    argument)\n"
         "      case $line[1] in\n"
         "        call)\n"
         "          if (( CURRENT == 2 )); then\n"
         "            methods=(${(f)\"$(parvolin --format tsv methods 2>/dev/null | tail -n +2 | "
         "cut -f2)\"})\n"
         "            _describe method methods\n"
         "          fi ;;\n"
         "        list) (( CURRENT == 2 )) && _describe kind kinds ;;\n"
         "        init|demo) _files ;;\n";
  for (const CLI::App* c : Commands(app))
    if (!c->get_subcommands({}).empty())
      out << "        " << c->get_name() << ") (( CURRENT == 2 )) && compadd "
          << Names(c->get_subcommands({})) << " ;;\n";
  out << "      esac ;;\n"
         "  esac\n"
         "}\n"
         "_parvolin \"$@\"\n";
}

// Text for roff: a backslash is its escape, and a line starting with '.' or '\'' a request.
std::string Roff(const std::string& text) {
  std::string out;
  // The text is taken to start a line of its own. Where it is placed inside a line instead, the
  // added \& prints nothing and does no harm.
  bool line_start = true;
  for (char c : text) {
    // For example, ".5 a-b\c" becomes "\&.5 a\-b\ec": the full stop is shielded only because it
    // starts the line. The minus is escaped so that options print, and can be copied, as typed.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

void WriteOptions(const CLI::App& app, std::ostream& out, bool with_help) {
  // Unlike Flags, this takes positional words too, so that the manual describes KIND or METHOD
  // beside the options.
  for (const CLI::Option* o : app.get_options({})) {
    // The help option is described once, among the program's options; WriteCommand passes false to
    // leave it out for each command.
    if (!with_help && o == app.get_help_ptr()) continue;
    if (o->get_positional())
      out << ".TP\n.I " << Roff(o->get_name()) << "\n";
    else
      out << ".TP\n.B " << Roff(LongName(o))
          << (TakesValue(o) ? " \\fI" + Roff(o->get_type_name()) + "\\fR" : "") << "\n";
    out << Roff(o->get_description()) << "\n";
  }
}

// One synopsis line per command that runs: a command with commands of its own (user add,
// user list) gets one line for each of them.
void WriteSynopsis(const CLI::App& command, const std::string& path, std::ostream& out) {
  // A command that only groups others is never printed alone; its name survives in the path, as in
  // "user add".
  if (!command.get_subcommands({}).empty()) {
    for (const CLI::App* sub : command.get_subcommands({}))
      WriteSynopsis(*sub, path + " " + sub->get_name(), out);
    return;
  }
  out << "\\fBparvolin\\fR [\\fIOPTIONS\\fR] \\fB" << path << "\\fR";
  for (const CLI::Option* o : command.get_options({})) {
    if (o == command.get_help_ptr()) continue;
    const std::string word =
        o->get_positional()
            ? "\\fI" + Roff(o->get_name()) + "\\fR"
            : "\\fB" + Roff(LongName(o)) + "\\fR" +
                  (TakesValue(o) ? " \\fI" + Roff(o->get_type_name()) + "\\fR" : "");
    // Brackets mark what may be left out: for list this gives "list KIND [CLASS]".
    out << (o->get_required() ? " " + word : " [" + word + "]");
  }
  // A prefix command takes its remaining words unparsed, so they are not among its options and
  // need adding here.
  if (command.get_prefix_command()) out << " [\\fIARGS\\fR...]";
  out << "\n.br\n";
}

void WriteCommand(const CLI::App& app, const CLI::App& command, const std::string& path,
                  std::ostream& out) {
  out << ".SS " << path << "\n" << Roff(command.get_description()) << "\n";
  WriteOptions(command, out, false);
  // CLI11 hands a parent's footer down to a subcommand when it is created, so a footer equal to
  // the program's is an inherited one and would only be repeated. The no-fill mode (.nf to .fi)
  // keeps the line breaks of the examples.
  if (!command.get_footer().empty() && command.get_footer() != app.get_footer())
    out << ".PP\n.nf\n" << Roff(command.get_footer()) << "\n.fi\n";
  for (const CLI::App* sub : command.get_subcommands({}))
    WriteCommand(app, *sub, path + " " + sub->get_name(), out);
}

void WriteMan(const CLI::App& app, std::ostream& out) {
  // PARVOLIN_VERSION is joined to the literals around it at compile time, so it must be defined as
  // a string literal.
  out << ".TH PARVOLIN 1 \"\" \"parvolin " PARVOLIN_VERSION
         "\" \"User Commands\"\n"
         ".SH NAME\nparvolin \\- the client of the Parvolin.DataObject component\n"
         ".SH SYNOPSIS\n";
  for (const CLI::App* c : Commands(app)) WriteSynopsis(*c, c->get_name(), out);
  out << ".SH DESCRIPTION\n"
      << Roff(app.get_description()) << "\n"
      << ".SH OPTIONS\nThese go before or after the command (for call, before METHOD).\n";
  WriteOptions(app, out, true);
  out << ".SH COMMANDS\n";
  for (const CLI::App* c : Commands(app)) WriteCommand(app, *c, c->get_name(), out);
  out << ".SH ENVIRONMENT\n"
         ".TP\n.B PARVOLIN_CONNECT\nThe connection string, when no option names one.\n"
         ".TP\n.B PARVOLIN_REGISTRY\nThe registry file, when --registry names none.\n"
         ".TP\n.B PARVOLIN_TOKEN\nThe token for --remote (a session token from login, or an "
         "API token from token create), when --token-file names none.\n"
         ".TP\n.B PAGER\nThe pager for output to a terminal (default: less -FRX); empty or "
         "cat for none.\n"
         ".TP\n.B XDG_CONFIG_HOME\nWhere the config file is looked for.\n"
         ".SH FILES\n"
         ".TP\n.I $XDG_CONFIG_HOME/parvolin/config\\fR, else \\fI~/.config/parvolin/config\n"
         "Profiles of connection strings.\n"
         ".SH CONNECTION STRING\n"
      << Roff(kConnectionPrecedence) << "\n"
      << ".SH EXIT STATUS\n"
      << "0 success, 1 a failed call or a database that is not there, 2 a usage error.\n";
}

}  // namespace

int WriteGenerated(const CLI::App& app, const std::string& what, std::ostream& out) {
  // Any word other than bash and zsh yields the manual, so the caller must check `what` first, as
  // the generate command does.
  if (what == "bash")
    WriteBash(app, out);
  else if (what == "zsh")
    WriteZsh(app, out);
  else
    WriteMan(app, out);
  return 0;
}

}  // namespace client
