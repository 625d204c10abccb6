// `kavoctl completion bash`: a bash completion script made from the command
// tree itself, so a new command or option completes without anyone editing
// the script. The package installs its output.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/kavoctl/commands.h"
#include "fmt/format.h"

namespace kavo::ctl::commands {

namespace {

struct Tree {
  // For each command path (" data check", "" for kavoctl itself), the words
  // that may follow it: subcommands, then options.
  std::map<std::string, std::vector<std::string>> words;
  std::set<std::string> takesValue;  // options whose next word is their value
  std::map<std::string, std::vector<std::string>> choices;  // values an option allows
};

void Walk(const CLI::App& app, const std::string& path, const std::vector<std::string>& inherited,
          Tree& tree) {
  std::vector<std::string> options = inherited;
  for (const CLI::Option* opt : app.get_options([](const CLI::Option*) { return true; })) {
    std::vector<std::string> names;
    for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    for (const std::string& name : names) {
      options.push_back(name);
      if (opt->get_items_expected_min() > 0) tree.takesValue.insert(name);
    }
  }
  std::vector<std::string>& words = tree.words[path];
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    words.push_back(sub->get_name());
    // Options of kavoctl itself may follow any command; a command's own
    // stay with it.
    Walk(*sub, path + " " + sub->get_name(), path.empty() ? options : inherited, tree);
  }
  for (const std::string& o : options) {
    if (std::find(words.begin(), words.end(), o) == words.end()) words.push_back(o);
  }
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string BashScript(const CLI::App& root) {
  Tree tree;
  Walk(root, "", {}, tree);
  tree.choices["--output"] = tree.choices["-o"] = {"text", "json"};
  tree.choices["--kind"] = {"balances", "stakes", "proposals", "block"};

  std::string paths, words, values, choices;
  for (const auto& [path, list] : tree.words) {
    if (!path.empty()) paths += fmt::format("      \"{}\") path=\"$path $w\" ;;\n", path);
    words += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, Join(list));
  }
  values = Join(std::vector<std::string>(tree.takesValue.begin(), tree.takesValue.end()));
  for (const auto& [option, list] : tree.choices) {
    choices += fmt::format("      {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", option,
                           Join(list));
  }
  return fmt::format(
      R"(# bash completion for kavoctl, from `kavoctl completion bash`.
_kavoctl() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  local path="" words="" w i
  # The value of an option: its choices, or (with -o default) file names.
  case " {values} " in
    *" $prev "*)
      COMPREPLY=()
      case "$prev" in
{choices}      esac
      return ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${{COMP_WORDS[i]}}
    case "$path $w" in
{paths}    esac
  done
  case "$path" in
{words}  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _kavoctl kavoctl
)",
      fmt::arg("values", values), fmt::arg("choices", choices), fmt::arg("paths", paths),
      fmt::arg("words", words));
}

struct CompletionArgs {
  std::string shell;
  const CLI::App* root = nullptr;
};
int Completion(Context& c, const CompletionArgs& a) {
  c.out << BashScript(*a.root);
  return kExitOk;
}

}  // namespace

void AddCompletion(CLI::App& app, Context& c) {
  auto a = std::make_shared<CompletionArgs>();
  a->root = &app;
  CLI::App* cmd = app.add_subcommand("completion", "print a shell completion script");
  cmd->add_option("SHELL", a->shell, "the shell")->required()->check(CLI::IsMember({"bash"}));
  cmd->footer(
      "Packages install it; otherwise source it from ~/.bashrc.\n"
      "Example:\n  source <(kavoctl completion bash)");
  OnParsed(cmd, c, a, &Completion);
}

}  // namespace kavo::ctl::commands
