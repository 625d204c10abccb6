-- One route of the soak (scripts/soak.sh): SOAK_ROUTE names it. Writes send
-- bodies no other request sent (the wrk thread's number and a counter go into
-- them), so every write changes the node. SOAK_TAG keeps the names of one
-- wrk process apart from those of the others; SOAK_HASHES, SOAK_ADDRESSES
-- and SOAK_IDS list what the reads look up.
local route = os.getenv("SOAK_ROUTE")
local tag = os.getenv("SOAK_TAG") or "x"

local function split(text)
  local out = {}
  for item in string.gmatch(text or "", "[^,]+") do out[#out + 1] = item end
  return out
end
local hashes = split(os.getenv("SOAK_HASHES"))
local addresses = split(os.getenv("SOAK_ADDRESSES"))
local ids = split(os.getenv("SOAK_IDS"))

local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("thread_number", counter)
  table.insert(threads, thread)
end

local sent = 0
local pending, staked  -- the unstake route's stake in flight, and the one answered
local json = { ["Content-Type"] = "application/json" }

local function pick(list) return list[(sent % #list) + 1] end

function request()
  sent = sent + 1
  local who = string.format("%s-%d-%d", tag, thread_number, sent)
  if route == "transaction" then
    return wrk.format("POST", "/transaction", json, string.format(
      '{"Type":"TRANSFER","From":"%s","To":"bob","Value":1.5,"Nonce":%d,"Gas":%d}',
      tag, sent, thread_number))
  elseif route == "transaction-get" then
    return wrk.format("GET", "/transaction/" .. pick(hashes))
  elseif route == "stake" then
    return wrk.format("POST", "/stake", json,
      string.format('{"address":"%s","amount":150,"duration":3600}', who))
  elseif route == "unstake" then
    -- Unstakes the address whose stake was just answered (see response).
    if staked then
      local address = staked
      staked = nil
      return wrk.format("POST", "/unstake?address=" .. address)
    end
    pending = who
    return wrk.format("POST", "/stake", json,
      string.format('{"address":"%s","amount":150,"duration":0}', who))
  elseif route == "stake-get" then
    return wrk.format("GET", "/stake/" .. pick(addresses))
  elseif route == "proposal" then
    return wrk.format("POST", "/dao/proposals", json, string.format(
      '{"title":"%s","content":"c","creator":"soak","type":"TEXT","duration":3600}', who))
  elseif route == "vote" then
    return wrk.format("POST", "/dao/proposals/" .. pick(ids) .. "/vote", json,
      string.format('{"address":"%s","approve":true}', who))
  elseif route == "proposals" then
    return wrk.format("GET", "/dao/proposals")
  elseif route == "proposal-get" then
    return wrk.format("GET", "/dao/proposals/" .. pick(ids))
  elseif route == "account" then
    return wrk.format("GET", "/accounts/" .. pick(addresses))
  elseif route == "account-txs" then
    return wrk.format("GET", "/accounts/" .. pick(addresses) .. "/txs")
  end
  return wrk.format("GET", "/" .. route)  -- health, startup, ready
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "SOAK route=%s answers=%d seconds=%.2f status_errors=%d connect=%d read=%d write=%d timeout=%d p50_ms=%.2f p99_ms=%.2f\n",
    route, summary.requests, summary.duration / 1e6, e.status, e.connect, e.read, e.write,
    e.timeout, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end

-- Only the routes that need answers read them: reading costs wrk time.
-- The unstake route runs one connection per thread, so the answer that
-- arrives is the one to the request just sent.
local debug = (os.getenv("SOAK_DEBUG") or "") ~= ""
if route == "unstake" or debug then
  local shown = 0
  function response(status, headers, body)
    if pending and status == 200 then staked = pending end
    pending = nil
    if debug and status >= 300 and shown < 3 then
      shown = shown + 1
      io.stderr:write(string.format("%s: %d %s\n", route, status, body))
    end
  end
end
