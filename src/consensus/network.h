#ifndef KAVO_CONSENSUS_NETWORK_H_
#define KAVO_CONSENSUS_NETWORK_H_

#include <map>
#include <memory>
#include <vector>

#include "consensus/messages.h"
#include "platform/base/mutex.h"

namespace kavo {
class ThreadPool;
}  // namespace kavo

namespace kavo::consensus {

// Delivers consensus messages to the handlers registered for their type,
// inside this process. Every delivery is a task of its own, run by a small
// fixed set of worker threads owned by the transport, so the sender never
// waits for a handler and the process does not start a thread per message. Handlers of one message
// run concurrently with each other and with the sender, in no fixed order.
//
// Safe for concurrent use: handlersMu_ guards handlers_ and is held only
// while the table is read or changed, never while a handler runs.
//
// Destroying the transport runs every delivery already started to its end
// and joins the workers; nobody may call Broadcast or Register meanwhile. A
// handler that never returns keeps one worker busy for good and would hold
// up that destruction.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Appends `handler` to the list for `msgType`. There is no removal;
  // registering a handler twice makes it run twice per message.
  void Register(const MessageType& msgType, MessageHandler handler);

  // Starts one delivery per handler registered for msg->Type() at this
  // moment, in registration order, and returns at once. A type without
  // handlers (or a null message) is dropped without a trace.
  void Broadcast(std::shared_ptr<const ConsensusMessage> msg);

 private:
  mutable SharedMutex handlersMu_;
  // The handlers themselves are immutable and shared with deliveries in
  // flight.
  std::map<MessageType, std::vector<std::shared_ptr<const MessageHandler>>> handlers_
      GUARDED_BY(handlersMu_);
  std::unique_ptr<ThreadPool> workers_;  // the deliveries, oldest first; has its own lock
};

std::unique_ptr<Transport> NewTransport();

// The node's message-logging handler: logs
// "📩 Mensagem recebida: <type> de <validator> para bloco <hash>", the hash
// being "?" for a message that is none of the three records.
void LogMessage(const ConsensusMessage& msg);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_NETWORK_H_
