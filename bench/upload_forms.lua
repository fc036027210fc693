-- wrk: POST /upload with prebuilt one-file forms of SIZE bytes (default
-- 65536), each under a name of its own, until its THREADS threads (the -t
-- given to wrk) have had COUNT (default 1000) answers between them. The
-- token comes from TOKEN.
local size = tonumber(os.getenv("SIZE") or "65536")
local total = tonumber(os.getenv("COUNT") or "1000")
local nthreads = tonumber(os.getenv("THREADS") or "1")
local token = os.getenv("TOKEN") or "bench"
local boundary = "wrkBoundary7e3f"

-- wrk runs for its whole -d even when every thread has stopped: the rate is
-- taken from the first request to the last answer, on the monotonic clock.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } timespec_t;
int clock_gettime(int clk, timespec_t* ts);
]]
local function now()
    local ts = ffi.new("timespec_t")
    ffi.C.clock_gettime(1, ts)
    return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end
local content = string.rep("0123456789abcdef", math.ceil(size / 16)):sub(1, size)

local threads = {}
function setup(thread)
    thread:set("id", #threads)
    table.insert(threads, thread)
end

function init(args)
    share = math.ceil(total / nthreads)
    forms = {}
    -- One more form for each request still under way when the share is done.
    for i = 1, share + 64 do
        local body = "--" .. boundary .. "\r\n" ..
            'Content-Disposition: form-data; name="file"; filename="t' .. id .. "-" .. i .. '.bin"\r\n' ..
            "Content-Type: application/octet-stream\r\n\r\n" .. content .. "\r\n--" .. boundary .. "--\r\n"
        forms[i] = wrk.format("POST", "/upload", {
            ["X-Auth"] = token,
            ["Content-Type"] = "multipart/form-data; boundary=" .. boundary,
        }, body)
    end
    sent, answered, failed = 0, 0, 0
end

function request()
    if sent == 0 then began = now() end
    sent = sent + 1
    return forms[((sent - 1) % #forms) + 1]
end

function response(status)
    answered = answered + 1
    if status ~= 200 then failed = failed + 1 end
    if answered == share then
        ended = now()
        wrk.thread:stop()
    end
end

function done(summary, latency, requests)
    local bad, first, last, n = 0, math.huge, 0, 0
    for _, t in ipairs(threads) do
        bad = bad + (tonumber(t:get("failed")) or 0)
        n = n + (tonumber(t:get("answered")) or 0)
        first = math.min(first, tonumber(t:get("began")) or math.huge)
        last = math.max(last, tonumber(t:get("ended")) or math.huge)
    end
    io.write(string.format("forms: %d answered, %d not 200\n", n, bad))
    io.write(string.format("forms per second: %.1f\n", n / (last - first)))
end
