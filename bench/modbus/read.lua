-- POST /read of hr-float:0 spread over the connection identifiers in
-- $MODBUS_IDS (separated by blanks), one after another per request.
local ids = {}
for id in string.gmatch(os.getenv("MODBUS_IDS") or "", "%S+") do ids[#ids + 1] = id end
local bodies = {}
for i, id in ipairs(ids) do
  bodies[i] = '{"connection_id":"' .. id .. '","address":"hr-float:0"}'
end
local headers = { ["Content-Type"] = "application/json" }
local n = 0

function setup(thread)
  thread:set("offset", math.random(#ids))
end

request = function()
  n = n + 1
  return wrk.format("POST", "/read", headers, bodies[(n + (offset or 0)) % #bodies + 1])
end

response = function(status, headers, body)
  if status ~= 200 then
    io.stderr:write("unexpected answer " .. status .. ": " .. body .. "\n")
    wrk.thread:stop()
  end
end
