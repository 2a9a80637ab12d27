-- wrk script: every request blocks a distinct address 10.B.x.y (B from the
-- first argument, x.y from the thread and a counter), with the header
-- "Authorization: Bearer TOKEN" when a second argument gives the token.
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  base = tonumber(args[1]) or 0
  token = args[2]
  counter = 0
end
function request()
  counter = counter + 1
  local i = id * 40000 + counter
  local path = string.format("/addip/10.%d.%d.%d", (base + math.floor(i / 65536)) % 256, math.floor(i / 256) % 256, i % 256)
  if token then
    return wrk.format("GET", path, { Authorization = "Bearer " .. token })
  end
  return wrk.format("GET", path)
end
