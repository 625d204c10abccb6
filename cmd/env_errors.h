#ifndef KAVO_CMD_ENV_ERRORS_H_
#define KAVO_CMD_ENV_ERRORS_H_

// kavod and kavoctl take options from environment variables too. CLI11
// reports a bad value with the option's name even when the value came from
// the variable, which sends the user looking at a command line that does
// not have it; this puts the variable's name in its place.

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kavo::cmd {

// True when argv gives option `name` itself ("--node x" or "--node=x"),
// rather than its variable.
inline bool OnCommandLine(std::string_view name, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == name ||
        (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

namespace detail {

inline const CLI::Option* FromEnvironment(const CLI::App& app, std::string_view what, int argc,
                                          const char* const* argv) {
  for (const CLI::Option* opt : app.get_options()) {
    const std::string& env = opt->get_envname();
    if (env.empty()) continue;
    const char* value = std::getenv(env.c_str());
    const std::string name = opt->get_name();
    if (value == nullptr || *value == '\0' || name.empty()) continue;
    if (what.starts_with(name + ":") && !OnCommandLine(name, argc, argv)) return opt;
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (const CLI::Option* opt = FromEnvironment(*sub, what, argc, argv)) return opt;
  }
  return nullptr;
}

}  // namespace detail

// `error`'s text, with the variable's name in place of the option's when
// the refused value came from the option's environment variable.
inline std::string ErrorText(const CLI::App& app, const CLI::Error& error, int argc,
                             const char* const* argv) {
  const std::string what = error.what();
  const CLI::Option* opt = detail::FromEnvironment(app, what, argc, argv);
  if (opt == nullptr) return what;
  return opt->get_envname() + what.substr(opt->get_name().size());
}

}  // namespace kavo::cmd

#endif  // KAVO_CMD_ENV_ERRORS_H_
