-- Durable writes that each add a new entry: `-- stake` sends POST /stake for
-- an address no other request used, `-- vote` a yes vote on proposal 1 from
-- a voter no other request used. The address is the wrk thread's number and
-- a per-thread counter ("w<thread>-<n>"), so it is unique across the
-- connections of a run. Each thread counts the answers by status; done()
-- prints one line that scripts/load-test.sh reads:
--   writes acknowledged A other O duration_us D connect C read R write W timeout T
-- where A counts the 200 answers only and O every other status.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_number", #threads)
end

local kind = "stake"
local sent = 0
acknowledged = 0
other = 0

-- A second argument replaces the "w" in front of every address, so that
-- runs against one node do not reuse each other's addresses.
local prefix = "w"

function init(args)
  kind = args[1] or "stake"
  prefix = args[2] or prefix
  if kind ~= "stake" and kind ~= "vote" then
    error("unique_writes.lua: unknown kind " .. kind .. " (stake or vote)")
  end
end

local headers = { ["Content-Type"] = "application/json" }

function request()
  sent = sent + 1
  local address = string.format("%s%d-%d", prefix, thread_number, sent)
  if kind == "stake" then
    return wrk.format("POST", "/stake", headers,
      string.format('{"address":"%s","amount":100,"duration":3600}', address))
  end
  return wrk.format("POST", "/dao/proposals/1/vote", headers,
    string.format('{"address":"%s","approve":true}', address))
end

function response(status, _, _)
  if status == 200 then
    acknowledged = acknowledged + 1
  else
    other = other + 1
  end
end

function done(summary, _, _)
  local a, o = 0, 0
  for _, thread in ipairs(threads) do
    a = a + thread:get("acknowledged")
    o = o + thread:get("other")
  end
  local e = summary.errors
  io.write(string.format(
    "writes acknowledged %d other %d duration_us %d connect %d read %d write %d timeout %d\n",
    a, o, summary.duration, e.connect, e.read, e.write, e.timeout))
end
