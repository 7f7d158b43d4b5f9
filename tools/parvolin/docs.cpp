/*
 * Turns the command line's CLI::App definitions into a bash completion script, a zsh completion
 * script or a roff manual page. WriteGenerated picks the writer by name, and each writer walks the
 * same Commands and Flags filters and appends to the caller's stream. Command, option and list
 * kind names are fixed in the text when it is written, while the scripts look up method and
 * profile names when the user completes a word. Descriptions pass through ZshText or Roff, since
 * each target has its own special characters; the bash script needs none of that because it
 * carries names alone.
 */
#include "tools/parvolin/docs.h"

#include <vector>

#include "tools/parvolin/commands.h"
#include "tools/parvolin/settings.h"

namespace client {
namespace {

// Separated by spaces because bash takes it as a compgen word list and zsh as the choices inside
// parentheses. It is written by hand, not read from the --format option, so a new format has to be
// added here too.
constexpr const char* kFormats = "table json csv tsv";

// The empty filter asks CLI11 for all defined subcommands; the overload without an argument would
// give only those parsed. A command in the empty group, as main puts generate, is left out and so
// appears in neither the scripts nor the manual.
std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_group().empty()) commands.push_back(sub);
  return commands;
}

// Keeps whatever is not positional, so options that take a value are included along with true
// flags.
std::vector<const CLI::Option*> Flags(const CLI::App& app) {
  std::vector<const CLI::Option*> flags;
  for (const CLI::Option* o : app.get_options({}))
    if (!o->get_positional()) flags.push_back(o);
  return flags;
}

// CLI11 stores long names without their dashes, so they are put back here: -h,--help gives --help.
// An option with no long name falls back to get_name.
std::string LongName(const CLI::Option* option) {
  return option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames()[0];
}

std::string OptionWords(const CLI::App& app) {
  std::string words;
  for (const CLI::Option* o : Flags(app)) words += (words.empty() ? "" : " ") + LongName(o);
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

void WriteBash(const CLI::App& app, std::ostream& out) {
  std::string commands;
  for (const CLI::App* c : Commands(app)) commands += (commands.empty() ? "" : " ") + c->get_name();
  // Options with a type size of 0 are flags and take no word. The others are joined with | to form
  // a shell case pattern, which the script uses twice: to offer nothing where a free value is
  // expected, and to step over that value when looking for the command.
  std::string valued;
  for (const CLI::Option* o : Flags(app))
    if (o->get_type_size() != 0) valued += (valued.empty() ? "" : "|") + LongName(o);
  // The arms for --format, --registry and --profile must stay ahead of the joined pattern, which
  // contains them too: case runs the first match, so their suggestions would otherwise be lost. In
  // _parvolin_methods, tail drops the header row of the tsv output and cut takes its second
  // column.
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
         "  local command='' method='' i word\n"
         "  case $prev in\n"
         "    --format) COMPREPLY=($(compgen -W '"
      << kFormats
      << "' -- \"$cur\")); return ;;\n"
         "    --registry) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         "    --profile) COMPREPLY=($(compgen -W \"$(_parvolin_profiles)\" -- \"$cur\")); return "
         ";;\n"
         "    "
      << valued
      << ") return ;;\n"
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    case $word in\n"
         "      "
      << valued
      << ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) if [[ -z $command ]]; then command=$word\n"
         "         elif [[ $command == call && -z $method ]]; then method=$word; fi ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ $cur == -* ]]; then\n"
         "    local options='"
      << OptionWords(app)
      << "'\n"
         "    case $command in\n";
  // The command's own options are added to the global ones, so after init the script also offers
  // --demo.
  for (const CLI::App* c : Commands(app))
    if (!Flags(*c).empty())
      out << "      " << c->get_name() << ") options+=' " << OptionWords(*c) << "' ;;\n";
  // Once a METHOD is present no options are offered, because main takes each later word as an
  // argument. Method names are asked of the program as it was typed, COMP_WORDS[0], so they come
  // from that same executable.
  out << "    esac\n"
         "    [[ -z $method ]] && COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  case $command in\n"
         "    '') COMPREPLY=($(compgen -W '"
      << commands
      << "' -- \"$cur\")) ;;\n"
         "    call) [[ -z $method ]] && COMPREPLY=($(compgen -W \"$(_parvolin_methods "
         "\"${COMP_WORDS[0]}\")\" -- \"$cur\")) ;;\n"
         "    list) [[ ${COMP_WORDS[COMP_CWORD-1]} == list ]] && COMPREPLY=($(compgen -W '"
      << ListKindWords()
      << "' -- \"$cur\")) ;;\n"
         "    demo) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
         "  esac\n"
         "}\n"
         "complete -F _parvolin parvolin\n";
}

// Text inside a zsh _arguments or _describe entry: brackets and colons are its syntax.
std::string ZshText(const std::string& text) {
  std::string out;
  // Only the first line is used, which keeps a multi-line help text inside its one-line entry.
  for (char c : Summary(text)) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    // The entry stands in single quotes, where no escape works: the quote is closed, an escaped
    // one added, and the quoting reopened, so it's becomes it'\''s.
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

// Writes one quoted _arguments entry per option, such as '--user[UserID for ...]:ID:' where the
// empty part after the last colon means a value is expected but none is suggested. The ->profile
// action sets $state, which the case in WriteZsh answers. Each entry ends in a line continuation,
// so the caller must write a further argument after the last one.
std::string ZshOptionSpecs(const CLI::App& app, const std::string& indent) {
  std::string entries;
  for (const CLI::Option* o : Flags(app)) {
    std::string entry = "'" + LongName(o) + "[" + ZshText(o->get_description()) + "]";
    if (LongName(o) == "--format")
      entry += ":format:(" + std::string(kFormats) + ")";
    else if (LongName(o) == "--registry")
      entry += ":file:_files";
    else if (LongName(o) == "--profile")
      entry += ":profile:->profile";
    else if (o->get_type_size() != 0)
      entry += ":" + ZshText(o->get_type_name()) + ":";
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
  // The *:: form narrows the words to the command and what follows it, so CURRENT == 2 means the
  // first word after the command: METHOD for call, KIND for list.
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
         "        init|demo) _files ;;\n"
         "      esac ;;\n"
         "  esac\n"
         "}\n"
         "_parvolin \"$@\"\n";
}

// Text for roff: a backslash is its escape, and a line starting with '.' or '\'' a request.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // \& prints nothing but stops roff from seeing the character as the first on its line, so .db
    // becomes \&.db.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // A hyphen is written as \- so that --user prints with plain minus signs that can be copied
    // into a shell.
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

// Writes a .TP entry for each option, positionals in italics and the others in bold with their
// value type. CLI11 gives each command its own help flag, so with_help is false for commands and
// the flag is described once, among the global options.
void WriteOptions(const CLI::App& app, std::ostream& out, bool with_help) {
  for (const CLI::Option* o : app.get_options({})) {
    if (!with_help && o == app.get_help_ptr()) continue;
    if (o->get_positional())
      out << ".TP\n.I " << Roff(o->get_name()) << "\n";
    else
      out << ".TP\n.B " << Roff(LongName(o))
          << (o->get_type_size() != 0 ? " \\fI" + Roff(o->get_type_name()) + "\\fR" : "") << "\n";
    out << Roff(o->get_description()) << "\n";
  }
}

void WriteMan(const CLI::App& app, std::ostream& out) {
  out << ".TH PARVOLIN 1 \"\" \"parvolin " PARVOLIN_VERSION
         "\" \"User Commands\"\n"
         ".SH NAME\nparvolin \\- the client of the Parvolin.DataObject component\n"
         ".SH SYNOPSIS\n";
  for (const CLI::App* c : Commands(app)) {
    out << "\\fBparvolin\\fR [\\fIOPTIONS\\fR] \\fB" << c->get_name() << "\\fR";
    // Required positionals stand bare and optional ones in brackets, so list reads KIND [CLASS].
    for (const CLI::Option* o : c->get_options({}))
      if (o->get_positional())
        out << (o->get_required() ? " \\fI" : " [\\fI") << Roff(o->get_name())
            << (o->get_required() ? "\\fR" : "\\fR]");
    if (c->get_prefix_command()) out << " [\\fIARGS\\fR...]";
    out << "\n.br\n";
  }
  out << ".SH DESCRIPTION\n"
      << Roff(app.get_description()) << "\n"
      << ".SH OPTIONS\nThese go before or after the command (for call, before METHOD).\n";
  WriteOptions(app, out, true);
  out << ".SH COMMANDS\n";
  for (const CLI::App* c : Commands(app)) {
    out << ".SS " << c->get_name() << "\n" << Roff(c->get_description()) << "\n";
    WriteOptions(*c, out, false);
    // CLI11 copies the parent's footer into a subcommand when it is created. The comparison drops
    // that copy, leaving a footer set by the command itself, as call has; .nf keeps its line
    // breaks.
    if (!c->get_footer().empty() && c->get_footer() != app.get_footer())
      out << ".PP\n.nf\n" << Roff(c->get_footer()) << "\n.fi\n";
  }
  out << ".SH ENVIRONMENT\n"
         ".TP\n.B PARVOLIN_CONNECT\nThe connection string, when no option names one.\n"
         ".TP\n.B PARVOLIN_REGISTRY\nThe registry file, when --registry names none.\n"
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

// Whatever is neither bash nor zsh gets the manual; main's IsMember check admits only the three
// names.
int WriteGenerated(const CLI::App& app, const std::string& what, std::ostream& out) {
  if (what == "bash")
    WriteBash(app, out);
  else if (what == "zsh")
    WriteZsh(app, out);
  else
    WriteMan(app, out);
  return 0;
}

}  // namespace client
