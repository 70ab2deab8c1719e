-- Counts answers that are not an HTTP 200 success envelope; prints them with p99.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  sample = ""
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":200', 1, true) then
    bad = bad + 1
    if sample == "" then sample = status .. " " .. string.sub(body, 1, 200) end
  end
end

function done(summary, latency, requests)
  local total = 0
  local first = ""
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
    if first == "" then first = t:get("sample") end
  end
  io.write(string.format("BAD %d\n", total))
  io.write(string.format("SAMPLE %s\n", first))
  io.write(string.format("P99_US %d\n", latency:percentile(99)))
  io.write(string.format("REQUESTS %d\n", summary.requests))
  local e = summary.errors
  io.write(string.format("SOCKET_ERRORS %d\n", e.connect + e.read + e.write + e.timeout))
end
