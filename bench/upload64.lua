-- wrk: 64 KiB uploads, each under a name of its own, on keep-alive
-- connections. The file's bytes are read once; every request is the same
-- length (the names are numbered with a fixed width).
--
--   wrk ... -s bench/upload64.lua URL -- form FILE TOKEN    (POST /upload, one-file form)
--   wrk ... -s bench/upload64.lua URL -- put FILE           (PUT URL's path + name)
local threads = {}
local counter = 0

function setup(thread)
    counter = counter + 1
    thread:set("tid", counter)
    table.insert(threads, thread)
end

local mode, body, prefix, suffix, path, headers
local n = 0

function init(args)
    mode = args[1]
    local f = assert(io.open(args[2], "rb"))
    body = f:read("*a")
    f:close()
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
end

local function name()
    n = n + 1
    return string.format("w%03d-%010d.bin", tid, n)
end

function request()
    if mode == "form" then
        return wrk.format("POST", path, headers, prefix .. name() .. suffix)
    end
    return wrk.format("PUT", path .. name(), headers, body)
end
