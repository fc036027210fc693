-- wrk: uploads on keep-alive connections, each under a name of its own, every
-- request of one length (the names are numbered with a fixed width).
--
--   wrk ... -s bench/upload.lua URL -- form BODY TOKEN [COUNT THREADS]   (POST /upload, one-file form)
--   wrk ... -s bench/upload.lua URL -- put BODY [COUNT THREADS]          (PUT URL's path + name)
--
-- BODY is the file to send (read once) or, in digits only, a size in bytes
-- of a repeated pattern. Without COUNT it runs for wrk's -d and wrk's own
-- figures are the result. With COUNT its THREADS threads (the -t given to
-- wrk) stop once they have had COUNT answers between them, and it prints
-- the uploads per second from the first request to the last answer, on the
-- monotonic clock (wrk runs for its whole -d even when every thread has
-- stopped); those requests are made before the run, so that building them
-- costs the client nothing while it is measured. Either way it prints the
-- answers and those not 2xx.
local threads = {}
local counter = 0

function setup(thread)
    counter = counter + 1
    thread:set("tid", counter)
    table.insert(threads, thread)
end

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

local mode, path, headers, prefix, suffix, body
-- share (the answers a thread stops after) is global: done() reads it
-- from the threads.
local prebuilt

local function content(arg)
    if arg:match("^%d+$") then
        local size = tonumber(arg)
        return string.rep("0123456789abcdef", math.ceil(size / 16)):sub(1, size)
    end
    local f = assert(io.open(arg, "rb"))
    local bytes = f:read("*a")
    f:close()
    return bytes
end

-- The request under the thread's n-th name.
local function make(i)
    local name = string.format("w%03d-%010d.bin", tid, i)
    if mode == "form" then
        return wrk.format("POST", path, headers, prefix .. name .. suffix)
    end
    return wrk.format("PUT", path .. name, headers, body)
end

function init(args)
    mode = args[1]
    assert(mode == "form" or mode == "put", "usage: -- form BODY TOKEN [COUNT THREADS] | put BODY [COUNT THREADS]")
    body = content(args[2])
    local rest = mode == "form" and 4 or 3
    if mode == "form" then
        local boundary = "------------------------bench64kboundary"
        path = "/upload"
        headers = {
            ["X-Auth"] = args[3],
            ["Content-Type"] = "multipart/form-data; boundary=" .. boundary,
        }
        prefix = "--" .. boundary .. "\r\n" ..
            "Content-Disposition: form-data; name=\"file\"; filename=\""
        suffix = "\"\r\nContent-Type: application/octet-stream\r\n\r\n" .. body ..
            "\r\n--" .. boundary .. "--\r\n"
    else
        path = wrk.path
        if path:sub(-1) ~= "/" then path = path .. "/" end
        headers = {}
    end
    if args[rest] then
        share = math.ceil(tonumber(args[rest]) / tonumber(args[rest + 1] or "1"))
        -- One more for each request still under way when the share is done.
        prebuilt = {}
        for i = 1, share + 64 do prebuilt[i] = make(i) end
    end
    sent, answered, failed = 0, 0, 0
end

function request()
    if sent == 0 then began = now() end
    sent = sent + 1
    if prebuilt then return prebuilt[sent] or make(sent) end
    return make(sent)
end

function response(status)
    answered = answered + 1
    if status < 200 or status > 299 then failed = failed + 1 end
    if answered == share then
        ended = now()
        wrk.thread:stop()
    end
end

function done(summary, latency, requests)
    local bad, first, last, total, counted = 0, math.huge, 0, 0, false
    for _, t in ipairs(threads) do
        counted = counted or t:get("share") ~= nil
        bad = bad + (tonumber(t:get("failed")) or 0)
        total = total + (tonumber(t:get("answered")) or 0)
        first = math.min(first, tonumber(t:get("began")) or math.huge)
        last = math.max(last, tonumber(t:get("ended")) or math.huge)
    end
    io.write(string.format("uploads: %d answered, %d not 2xx\n", total, bad))
    if counted then
        io.write(string.format("uploads per second: %.1f\n", total / (last - first)))
    end
end
