#include <string>
#include <string_view>
#include <utility>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/ui/server.h"

namespace kavo::ctl::commands {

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
  auto forward = [api = std::move(*api), metrics = std::move(*metrics)](
                     ui::Upstream to, std::string_view method, std::string_view target,
                     std::string_view body) -> Result<ui::UpstreamReply> {
    if (to == ui::Upstream::kMetrics && !metrics)
      return Fail(ErrorKind::kIo, "the front door serves no metrics: give --metrics");
    const HttpClient& client = to == ui::Upstream::kApi ? api : *metrics;
    auto reply = client.Send(method, target, {}, body);
    if (!reply) return Fail(reply.error());
    if (auto door = FrontDoorAnswer(*reply, client.Url().prefix + std::string(target)))
      return Fail(ErrorKind::kIo, door->text);
    return ui::UpstreamReply{reply->status, reply->Header("Content-Type"), std::move(reply->body)};
  };
  return ui::Serve(a.listen, forward, c.out, c.err, {.anyHost = a.anyHost});
}

}  // namespace

void AddUi(CLI::App& app, Context& c) {
  auto a = std::make_shared<UiArgs>();
  CLI::App* cmd = app.add_subcommand("ui", "serve the browser console for the node");
  cmd->add_option("--listen", a->listen, "HOST:PORT to serve the page on")->capture_default_str();
  cmd->add_flag("--any-host", a->anyHost,
                "accept every Host name, not only this address's: opens the page to any name "
                "that resolves here (the token still guards the node)");
  cmd->footer(
      "Prints the URL to open, with a token for this launch; stops on Ctrl-C. The page's\n"
      "requests go to the node with the global options (--node, --metrics, --cacert,\n"
      "--user, ...).\n"
      "Example:\n  kavoctl --node https://node1.example --user writer:PASSWORD ui");
  OnParsed(cmd, c, a, &Ui);
}

}  // namespace kavo::ctl::commands
