-- Prints wrk's summary of a run as one JSON line, starting with "BENCH ",
-- for the benchmark driver: the counts, every kind of error and the latency
-- percentiles in microseconds. wrk counts a response whose status is 400 or
-- more as a status error. BENCH_PAUSE_MS, when set, is a pause in
-- milliseconds that each connection makes after an answer.
local pause = tonumber(os.getenv("BENCH_PAUSE_MS") or "")
if pause then
  delay = function() return pause end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests":%d,"duration_us":%d,"bytes":%d,"connect":%d,"read":%d,' ..
    '"write":%d,"timeout":%d,"status":%d,"p50_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read,
    e.write, e.timeout, e.status, latency:percentile(50), latency:percentile(99),
    latency.max))
end
