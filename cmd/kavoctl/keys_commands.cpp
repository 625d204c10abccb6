// kavoctl keys new|list|show: the signing keys of the signed-writes mode.

#include <memory>
#include <string>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/keys.h"

namespace kavo::ctl::commands {

namespace {

struct NameArgs {
  std::string name;
};

KeyStore Keys(const Context& c) {
  return KeyStore(c.global.keysDir.empty() ? DefaultKeysDir() : c.global.keysDir);
}

int KeysNew(Context& c, const NameArgs& a) {
  auto made = Keys(c).Create(a.name);
  if (!made) return c.Say(made.error());
  c.out << made->address << "\n";
  return kExitOk;
}

int KeysList(Context& c, const NoArgs&) {
  auto keys = Keys(c).List();
  if (!keys) return c.Say(keys.error());
  std::vector<std::vector<std::string>> rows;
  for (const KeyInfo& key : *keys) rows.push_back({key.name, key.address});
  PrintTable(c.out, {"NAME", "ADDRESS"}, rows);
  return kExitOk;
}

int KeysShow(Context& c, const NameArgs& a) {
  auto key = Keys(c).Load(a.name);
  if (!key) return c.Say(key.error());
  c.out << key->Address() << "\n";
  return kExitOk;
}

}  // namespace

void AddKeys(CLI::App& app, Context& c) {
  CLI::App* keys = app.add_subcommand(
      "keys",
      "signing keys: a node with --auth signatures takes a write only signed by the "
      "key of the address it acts for");
  keys->require_subcommand(1);
  keys->footer(
      "An address is the hexadecimal of its key's public half. Every write takes --key NAME:\n"
      "  kavoctl stake add $(kavoctl keys show alice) 1000 1h --key alice");

  auto n = std::make_shared<NameArgs>();
  CLI::App* make = keys->add_subcommand("new", "make a key and print its address");
  make->add_option("NAME", n->name, "the key's name")->required();
  make->footer("Example:\n  kavoctl keys new alice");
  OnParsed(make, c, n, &KeysNew);

  CLI::App* list = keys->add_subcommand("list", "every key with its address");
  list->footer("Example:\n  kavoctl keys list");
  OnParsed(list, c, std::make_shared<NoArgs>(), &KeysList);

  auto s = std::make_shared<NameArgs>();
  CLI::App* show = keys->add_subcommand("show", "a key's address");
  show->add_option("NAME", s->name, "the key's name")->required();
  show->footer("Example:\n  kavoctl keys show alice");
  OnParsed(show, c, s, &KeysShow);
}

}  // namespace kavo::ctl::commands
