-- POST /transaction with a transaction no other request has sent: the wrk
-- thread's number goes into Gas and a per-thread counter into Nonce, so every
-- request adds a new entry to the mempool.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

local sent = 0

function request()
  sent = sent + 1
  local body = string.format(
    '{"Type":"TRANSFER","From":"alice","To":"bob","Value":1.5,"Nonce":%d,"Gas":%d}',
    sent, thread_number)
  return wrk.format("POST", "/transaction", { ["Content-Type"] = "application/json" }, body)
end
