/*
 * Registers the `ui` subcommand and carries the browser page's requests to the node. AddUi ties
 * the parsed options to Ui, which builds the HTTP clients and the key store, puts them in one
 * shared ConsoleUpstream and gives the server two callbacks over it. A request then passes through
 * Send, which picks the client, signs if a key is named, and turns an answer that is not the
 * node's own into an error.
 */
#include "cmd/kavoctl/ui_command.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/signing.h"

namespace kavo::ctl {

Result<ui::UpstreamReply> ConsoleUpstream::Send(ui::Upstream to, std::string_view method,
                                                std::string_view target, std::string_view body,
                                                std::string_view key) {
  // metrics_ is dereferenced just below, so a missing metrics client has to be refused before the
  // reference is bound.
  if (to == ui::Upstream::kMetrics && !metrics_)
    return Fail(ErrorKind::kIo, "the front door serves no metrics: give --metrics");
  const HttpClient& client = to == ui::Upstream::kApi ? api_ : *metrics_;
  Result<HttpReply> reply;
  // An empty key means an unsigned request, which goes out without taking the lock, so reads are
  // not held up by a signed write still in flight.
  if (key.empty()) {
    reply = client.Send(method, target, {}, body);
  } else {
    MutexLock lock(signing_);
    reply =
        SignedSend(client, keys_, std::string(key), method, std::string(target), std::string(body));
  }
  if (!reply) return Fail(reply.error());
  // A reply that arrived may still come from something in front of the node. The check gets the
  // path as the client sends it, prefix included, and a text from it replaces the reply.
  if (auto door = commands::FrontDoorAnswer(*reply, client.Url().prefix + std::string(target)))
    return Fail(ErrorKind::kIo, door->text);
  return ui::UpstreamReply{reply->status, reply->Header("Content-Type"), std::move(reply->body)};
}

Result<std::vector<ui::KeyEntry>> ConsoleUpstream::Keys() const {
  auto keys = keys_.List();
  if (!keys) return Fail(keys.error());
  std::vector<ui::KeyEntry> out;
  out.reserve(keys->size());
  // The list belongs to this call, so its strings can be moved out rather than copied.
  for (KeyInfo& key : *keys) out.push_back({std::move(key.name), std::move(key.address)});
  return out;
}

namespace commands {

namespace {

struct UiArgs {
  std::string listen = "127.0.0.1:8088";
  bool anyHost = false;
};
// The browser console: the page's requests reach the node through the same
// clients, and so the same global options, as every command.
int Ui(Context& c, const UiArgs& a) {
  auto api = NodeClient(c.global);
  if (!api) return c.Say(api.error());
  auto metrics = MetricsClient(c.global);
  if (!metrics) return c.Say(metrics.error());
  // Only a warning: the console starts all the same, and the key given here signs nothing.
  if (!c.global.key.empty()) {
    c.err << "kavoctl ui: --key " << c.global.key
          << " is not used: each write form in the page chooses its key\n";
  }
  // Both callbacks below capture this pointer, so they share one set of clients, one key store and
  // one signing lock, alive as long as either callback is.
  auto upstream = std::make_shared<ConsoleUpstream>(
      std::move(*api), std::move(*metrics),
      KeyStore(c.global.keysDir.empty() ? DefaultKeysDir() : c.global.keysDir));
  auto forward = [upstream](ui::Upstream to, std::string_view method, std::string_view target,
                            std::string_view body, std::string_view key) {
    return upstream->Send(to, method, target, body, key);
  };
  auto keys = [upstream] { return upstream->Keys(); };
  return ui::Serve(a.listen, forward, keys, c.out, c.err, {.anyHost = a.anyHost});
}

}  // namespace

void AddUi(CLI::App& app, Context& c) {
  // Shared because the options below are bound to its fields by reference and parsing fills them
  // after AddUi has returned.
  auto a = std::make_shared<UiArgs>();
  CLI::App* cmd = app.add_subcommand("ui", "serve the browser console for the node");
  cmd->add_option("--listen", a->listen, "HOST:PORT to serve the page on")->capture_default_str();
  cmd->add_flag("--any-host", a->anyHost,
                "accept every Host name, not only this address's: opens the page to any name "
                "that resolves here (the token still guards the node)");
  cmd->footer(
      "Prints the URL to open, with a token for this launch; stops on Ctrl-C. The page's\n"
      "requests go to the node with the global options (--node, --metrics, --cacert,\n"
      "--user, ...). Its write forms offer the keys of --keys DIR (kavoctl keys): a\n"
      "write is signed here with the key chosen, as --key signs, and the page sees\n"
      "only the keys' names and addresses.\n"
      "Example:\n  kavoctl --node https://node1.example --user writer:PASSWORD ui");
  OnParsed(cmd, c, a, &Ui);
}

}  // namespace commands
}  // namespace kavo::ctl
