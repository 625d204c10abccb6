/*
 * Checks that the transport picks handlers by the text in Type(), runs them on its own threads and
 * survives what they throw, and that LogMessage and BlockHashOf go by the record kind instead.
 * Deliveries are asynchronous, so the transport tests broadcast inside an inner scope: leaving it
 * destroys the transport, which finishes the queued deliveries and joins the workers. Results are
 * checked only after that, with no sleeping or polling. Whatever a handler writes to is therefore
 * declared before the transport, so that it outlives the last delivery.
 */
#include "consensus/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consensus/messages.h"
#include "platform/base/mutex.h"
#include "platform/testing/log_capture.h"

namespace kavo::consensus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::UnorderedElementsAre;

const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

BaseMsg Header(std::string type, std::string validator = "node-A") {
  return BaseMsg(std::move(type), 1, 0, std::move(validator), kTime);
}

// A message of a kind the node does not define, to check that nothing relies
// on the record kind where only Type() should matter.
struct ForeignMsg : BaseMsg {
  // Has no BlockHash and derives from none of the three records, so each cast in BlockHashOf fails
  // and the result is nullptr.
  explicit ForeignMsg(BaseMsg base) : BaseMsg(std::move(base)) {}
};

// Records which handler saw which message, from whatever worker ran it.
class Recorder {
 public:
  // The returned handler keeps a pointer to this recorder, so the recorder must outlive every
  // transport the handler is registered with. Each run adds one entry of the form
  // name:type:validator.
  MessageHandler For(std::string name) {
    return [this, name](const ConsensusMessage& msg) {
      MutexLock lock(mu_);
      seen_.push_back(name + ":" + msg.Type() + ":" + msg.ValidatorID());
    };
  }
  std::vector<std::string> Seen() const {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

TEST(TransportTest, MessageWithoutHandlersIsDropped) {
  Recorder recorder;
  {
    // Two ways to have no handler: a transport whose table is empty, and one whose table holds
    // only another type.
    Transport empty;
    empty.Broadcast(std::make_shared<const PrevoteMsg>(Header("PREVOTE"), "h"));
    Transport transport;
    transport.Register("PREVOTE", recorder.For("prevote"));
    transport.Broadcast(std::make_shared<const ProposalMsg>(Header("PROPOSAL"), "h"));
    transport.Broadcast(nullptr);
  }  // destruction runs every started delivery
  EXPECT_THAT(recorder.Seen(), IsEmpty());
}

TEST(TransportTest, HandlerRegisteredThreeTimesRunsThreeTimesPerMessage) {
  Recorder recorder;
  {
    auto transport = NewTransport();
    MessageHandler handler = recorder.For("h");
    // Register takes the handler by value, so each pass adds a separate copy to the list: 3
    // entries times 2 broadcasts gives the 6 runs expected below.
    for (int i = 0; i < 3; ++i) transport->Register("PRECOMMIT", handler);
    transport->Broadcast(std::make_shared<const PrecommitMsg>(Header("PRECOMMIT", "a"), "x"));
    transport->Broadcast(std::make_shared<const PrecommitMsg>(Header("PRECOMMIT", "b"), "x"));
  }
  EXPECT_THAT(recorder.Seen(),
              UnorderedElementsAre("h:PRECOMMIT:a", "h:PRECOMMIT:a", "h:PRECOMMIT:a",
                                   "h:PRECOMMIT:b", "h:PRECOMMIT:b", "h:PRECOMMIT:b"));
}

// Delivery follows the Type() value: a record of one kind carrying another
// kind's type text goes to that other kind's handlers only.
TEST(TransportTest, DeliveryFollowsTypeNotRecordKind) {
  struct Case {
    std::shared_ptr<const ConsensusMessage> msg;
    std::vector<std::string> expected;
  };
  // Types are compared as exact text, so the lower-case "precommit" in the last case finds no
  // handler although its record is a PrecommitMsg.
  const Case cases[] = {
      {std::make_shared<const ProposalMsg>(Header("PROPOSAL"), "h"), {"proposal:PROPOSAL:node-A"}},
      {std::make_shared<const PrevoteMsg>(Header("PRECOMMIT"), "h"),
       {"precommit:PRECOMMIT:node-A"}},
      {std::make_shared<const ForeignMsg>(Header("PREVOTE")), {"prevote:PREVOTE:node-A"}},
      {std::make_shared<const PrecommitMsg>(Header("precommit"), "h"), {}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    {
      Transport transport;
      transport.Register("PROPOSAL", recorder.For("proposal"));
      transport.Register("PREVOTE", recorder.For("prevote"));
      transport.Register("PRECOMMIT", recorder.For("precommit"));
      transport.Broadcast(c.msg);
    }
    // No case expects more than one entry, so a plain comparison does not depend on the order in
    // which workers run.
    EXPECT_EQ(recorder.Seen(), c.expected) << c.msg->Type();
  }
}

TEST(TransportTest, HandlersRunOffTheSendersThread) {
  Mutex mu;
  std::vector<std::thread::id> ids;
  {
    Transport transport;
    for (int i = 0; i < 2; ++i) {
      transport.Register("PREVOTE", [&](const ConsensusMessage&) {
        MutexLock lock(mu);
        ids.push_back(std::this_thread::get_id());
      });
    }
    transport.Broadcast(std::make_shared<const PrevoteMsg>(Header("PREVOTE"), ""));
  }
  // Read without the mutex, because the workers that wrote to ids were joined when the transport
  // was destroyed.
  ASSERT_EQ(ids.size(), 2u);
  // Each id is compared with the sender's alone; the two may be equal, since one worker can run
  // both deliveries.
  for (auto id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

// A handler that throws must neither end the process nor stop the others,
// and what it threw is logged rather than lost.
TEST(TransportTest, ThrowingHandlerDoesNotStopOtherDeliveries) {
  LogCapture log;
  Recorder recorder;
  {
    Transport transport;
    // One handler throws a std::exception and the next a plain int, to reach both catch branches
    // in Broadcast. The PREVOTE one is registered ahead of the recorder, so its delivery is queued
    // first.
    transport.Register("PREVOTE", [](const ConsensusMessage&) { throw std::runtime_error("x"); });
    transport.Register("PRECOMMIT", [](const ConsensusMessage&) { throw 7; });
    transport.Register("PREVOTE", recorder.For("after"));
    transport.Broadcast(std::make_shared<const PrevoteMsg>(Header("PREVOTE"), ""));
    transport.Broadcast(std::make_shared<const PrevoteMsg>(Header("PREVOTE"), ""));
    transport.Broadcast(std::make_shared<const PrecommitMsg>(Header("PRECOMMIT"), ""));
  }
  // Both entries are the same text, so the ordered matcher holds whichever delivery finishes
  // first.
  EXPECT_THAT(recorder.Seen(), ElementsAre("after:PREVOTE:node-A", "after:PREVOTE:node-A"));
  EXPECT_THAT(log.Lines(), UnorderedElementsAre(
                               "❌ Erro no handler de mensagem PREVOTE: x",
                               "❌ Erro no handler de mensagem PREVOTE: x",
                               "❌ Erro no handler de mensagem PRECOMMIT: exceção desconhecida"));
}

TEST(LogMessageTest, LogsTypeSenderAndHash) {
  struct Case {
    std::shared_ptr<const ConsensusMessage> msg;
    std::string line;
  };
  const Case cases[] = {
      {std::make_shared<const ProposalMsg>(Header("PROPOSAL"), "ab12"),
       "📩 Mensagem recebida: PROPOSAL de node-A para bloco ab12\n"},
      {std::make_shared<const PrevoteMsg>(Header("PREVOTE"), ""),
       "📩 Mensagem recebida: PREVOTE de node-A para bloco \n"},
      {std::make_shared<const PrecommitMsg>(Header("PRECOMMIT", "node-B"), "ff"),
       "📩 Mensagem recebida: PRECOMMIT de node-B para bloco ff\n"},
      // The hash comes from the record kind, the type text from Type().
      {std::make_shared<const PrevoteMsg>(Header("OUTRO"), "cd"),
       "📩 Mensagem recebida: OUTRO de node-A para bloco cd\n"},
      {std::make_shared<const ForeignMsg>(Header("PREVOTE")),
       "📩 Mensagem recebida: PREVOTE de node-A para bloco ?\n"},
      {std::make_shared<const BaseMsg>(Header("X", "")),
       "📩 Mensagem recebida: X de  para bloco ?\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the count below at exactly one line.
    LogCapture capture;
    LogMessage(*c.msg);
    auto raw = capture.RawLines();
    ASSERT_EQ(raw.size(), 1u);
    // Skips the first 20 characters of the raw line and compares all the rest, including the final
    // newline.
    EXPECT_EQ(raw[0].substr(20), c.line);
  }
}

TEST(LogMessageTest, RegisteredForEveryTypeLogsEachBroadcast) {
  LogCapture capture;
  {
    Transport transport;
    for (const char* type : {"PROPOSAL", "PREVOTE", "PRECOMMIT"}) {
      transport.Register(type, LogMessage);
    }
    transport.Broadcast(std::make_shared<const ProposalMsg>(Header("PROPOSAL"), "h1"));
    transport.Broadcast(std::make_shared<const PrevoteMsg>(Header("PREVOTE"), "h1"));
    transport.Broadcast(std::make_shared<const PrecommitMsg>(Header("PRECOMMIT"), ""));
  }
  // The three deliveries may run on different workers, so their lines can come in any order. An
  // empty hash is logged as nothing, not as "?", which leaves the trailing space.
  EXPECT_THAT(capture.Lines(),
              UnorderedElementsAre("📩 Mensagem recebida: PROPOSAL de node-A para bloco h1",
                                   "📩 Mensagem recebida: PREVOTE de node-A para bloco h1",
                                   "📩 Mensagem recebida: PRECOMMIT de node-A para bloco "));
}

TEST(MessagesTest, HeaderAccessorsReturnTheirFields) {
  const auto time = kTime + std::chrono::milliseconds(250);
  const PrecommitMsg msg(BaseMsg("PRECOMMIT", 7, 3, "v1", time), "hash");
  // Reads through the base class, as handlers do, so the calls go through the virtual accessors.
  const ConsensusMessage& asInterface = msg;
  EXPECT_EQ(asInterface.Type(), "PRECOMMIT");
  EXPECT_EQ(asInterface.Height(), 7u);
  EXPECT_EQ(asInterface.Round(), 3u);
  EXPECT_EQ(asInterface.ValidatorID(), "v1");
  EXPECT_EQ(asInterface.Timestamp(), time);
  ASSERT_NE(BlockHashOf(asInterface), nullptr);
  EXPECT_EQ(*BlockHashOf(asInterface), "hash");
  // The type text says PRECOMMIT, yet the result is nullptr because only the record kind counts.
  EXPECT_EQ(BlockHashOf(ForeignMsg(Header("PRECOMMIT"))), nullptr);
}

}  // namespace
}  // namespace kavo::consensus
