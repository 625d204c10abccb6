#ifndef KAVO_CONSENSUS_MESSAGES_H_
#define KAVO_CONSENSUS_MESSAGES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kavo::consensus {

// The kind of a consensus message, one of the three texts below.
using MessageType = std::string;

inline constexpr std::string_view kProposal = "PROPOSAL";
inline constexpr std::string_view kPrevote = "PREVOTE";
inline constexpr std::string_view kPrecommit = "PRECOMMIT";

// What every consensus message offers, whatever its record kind. Messages are
// immutable once handed to the transport and are shared between the handlers
// as std::shared_ptr<const ConsensusMessage>, so every accessor is const and
// safe to call from several threads at once.
class ConsensusMessage {
 public:
  virtual ~ConsensusMessage() = default;

  virtual uint64_t Height() const = 0;
  virtual uint64_t Round() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
  virtual MessageType Type() const = 0;
  virtual std::string ValidatorID() const = 0;
};

// The header shared by the three messages; each accessor returns one field.
// Delivery goes by MsgType, not by the record kind, so a sender may put any
// text there.
struct BaseMsg : ConsensusMessage {
  BaseMsg() = default;
  BaseMsg(MessageType msgType, uint64_t height, uint64_t round, std::string validator,
          std::chrono::system_clock::time_point time)
      : MsgType(std::move(msgType)),
        HeightVal(height),
        RoundVal(round),
        Validator(std::move(validator)),
        Time(time) {}

  uint64_t Height() const override { return HeightVal; }
  uint64_t Round() const override { return RoundVal; }
  std::chrono::system_clock::time_point Timestamp() const override { return Time; }
  MessageType Type() const override { return MsgType; }
  std::string ValidatorID() const override { return Validator; }

  MessageType MsgType;
  uint64_t HeightVal = 0;
  uint64_t RoundVal = 0;
  std::string Validator;
  std::chrono::system_clock::time_point Time;
};

// The three messages differ only in record kind. An empty BlockHash means the
// sender knows of no proposal.
struct ProposalMsg : BaseMsg {
  ProposalMsg() = default;
  ProposalMsg(BaseMsg base, std::string blockHash)
      : BaseMsg(std::move(base)), BlockHash(std::move(blockHash)) {}
  std::string BlockHash;
};

struct PrevoteMsg : BaseMsg {
  PrevoteMsg() = default;
  PrevoteMsg(BaseMsg base, std::string blockHash)
      : BaseMsg(std::move(base)), BlockHash(std::move(blockHash)) {}
  std::string BlockHash;
};

struct PrecommitMsg : BaseMsg {
  PrecommitMsg() = default;
  PrecommitMsg(BaseMsg base, std::string blockHash)
      : BaseMsg(std::move(base)), BlockHash(std::move(blockHash)) {}
  std::string BlockHash;
};

// Receives one delivered message. Several calls may run at once, each on a
// transport worker thread.
using MessageHandler = std::function<void(const ConsensusMessage&)>;

// The BlockHash of a ProposalMsg, PrevoteMsg or PrecommitMsg; nullptr for a
// message of any other kind. The pointer lives as long as the message.
const std::string* BlockHashOf(const ConsensusMessage& msg);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_MESSAGES_H_
