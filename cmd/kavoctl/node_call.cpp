/*
 * Carries one request to the node and turns what comes back into either a JSON value or an exit
 * status. Call makes the client, signs where a key applies and sends; FrontDoorAnswer then claims
 * replies that a proxy gave in the node's place, and what is left is read as the node's JSON. Api
 * puts printing on top of Call for commands that show one answer. ReadAll stands apart from them
 * and drains an input stream up to a fixed bound.
 */
#include <boost/json/parse.hpp>

#include <string>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/signing.h"
#include "fmt/format.h"

namespace kavo::ctl::commands {

namespace {

// Standard input larger than this is refused rather than read: the largest
// data file of a real node (a block of many transactions) is a few MB.
constexpr std::size_t kMaxInput = 256u << 20;

}  // namespace

// nullopt means the reply is to be read as the node's own. `sent` is the URL's prefix plus the
// target, and serves to cut that tail off a redirect's address.
std::optional<DoorAnswer> FrontDoorAnswer(const HttpReply& reply, std::string_view sent) {
  if (reply.status == 401 || reply.status == 403) {
    // A node with --auth signatures refuses a write's signature itself, in
    // its own envelope; a front door's refusal is its HTML page.
    bj::error_code ec;
    // The error_code form reports an HTML body through `ec` instead of throwing.
    const bj::value body = bj::parse(reply.body, ec);
    if (!ec && Member(body, "error") != nullptr) return std::nullopt;
    return DoorAnswer{kExitRefused,
                      fmt::format("the front door refused the credentials ({})", reply.status)};
  }
  if (reply.status >= 300 && reply.status < 400) {
    const std::string location = reply.Header("Location");
    if (location.empty())
      return DoorAnswer{kExitRefused,
                        fmt::format("the answer is a redirect ({}) to nowhere", reply.status)};
    // The same request elsewhere (nginx's port 80 sends it to TLS): the node
    // to give is the redirect's address without the request's own target,
    // which every command adds again.
    if (location.size() > sent.size() && location.ends_with(sent)) {
      const std::string node = location.substr(0, location.size() - sent.size());
      return DoorAnswer{kExitRefused,
                        fmt::format("the answer is a redirect ({}) to {}; give {} as --node",
                                    reply.status, MaskPassword(location), MaskPassword(node))};
    }
    return DoorAnswer{kExitRefused, fmt::format("the answer is a redirect ({}) to {}, not followed",
                                                reply.status, MaskPassword(location))};
  }
  if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
    bj::error_code ec;
    // Whether the body parses is all that matters: a JSON body falls through to nullopt, so the
    // caller still reports the node's own text.
    bj::parse(reply.body, ec);
    if (ec) {
      return DoorAnswer{kExitUnreachable,
                        fmt::format("the front door could not reach the node ({})", reply.status)};
    }
  }
  return std::nullopt;
}

// An int in the result is what c.Say returned, so the caller passes it on and says nothing more.
std::variant<bj::value, int> Call(Context& c, std::string_view method, const std::string& target,
                                  const std::string& body, bool enveloped) {
  auto client = NodeClient(c.global);
  if (!client) return c.Say(client.error());
  // A GET goes out unsigned even when a key is given.
  const bool sign = !c.global.key.empty() && method != "GET";
  auto reply =
      sign ? SignedSend(*client,
                        KeyStore(c.global.keysDir.empty() ? DefaultKeysDir() : c.global.keysDir),
                        c.global.key, method, target, body)
           : client->Send(method, target, {}, body);
  if (!reply) return c.Say(reply.error());
  if (auto door = FrontDoorAnswer(*reply, client->Url().prefix + target))
    return c.Say(door->status, door->text);
  // Written before the status is looked at, so with --json an error answer reaches the output too,
  // byte for byte.
  if (c.global.json) c.out << reply->body;
  bj::error_code ec;
  bj::value parsed = bj::parse(reply->body, ec);
  // Tested before `ec`, so that an error answer in plain text keeps its status and wording rather
  // than being called bad JSON.
  if (reply->status != 200) {
    std::string text;
    if (!ec && Member(parsed, "error") != nullptr) {
      text = MemberText(parsed, "error");
    } else {
      text = reply->body;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    return c.Say(kExitRefused, fmt::format("the node answered {}: {}", reply->status, text));
  }
  if (ec) return c.Say(kExitRefused, "the node's answer is not JSON: " + reply->body);
  if (!enveloped) return parsed;
  if (const bj::value* data = Member(parsed, "data"); data != nullptr) return *data;
  return c.Say(kExitRefused, "the node's answer has no data: " + reply->body);
}

int Api(Context& c, std::string_view method, const std::string& target, const std::string& body,
        const std::function<void(const bj::value&)>& print, bool enveloped) {
  auto result = Call(c, method, target, body, enveloped);
  if (std::holds_alternative<int>(result)) return std::get<int>(result);
  // With --json Call has already written the body; printing here would mix a second form into the
  // output.
  if (!c.global.json) print(std::get<bj::value>(result));
  return kExitOk;
}

Result<std::string> ReadAll(std::istream& in) {
  std::string text;
  char buf[65536];
  // The last, short block makes read() fail while gcount() is still positive. For 70000 bytes the
  // reads give 65536, then 4464 with a failure, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each append, so `text` overshoots by less than one buffer before the refusal;
    // exactly kMaxInput bytes pass.
    if (text.size() > kMaxInput) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("standard input is larger than {} bytes", kMaxInput));
    }
  }
  return text;
}

}  // namespace kavo::ctl::commands
