-- POST /read on the connection identifier in $BATCH_ID of the addresses in
-- $BATCH_ADDRESSES (separated by blanks): with $BATCH_MODE "batch" every
-- request is one batch of all of them; with "single" the requests read one
-- address each, cycling through them in order. An answer other than 200, or
-- one that names an error, is written to stderr and stops the run.
local id = os.getenv("BATCH_ID") or ""
local addresses = {}
for a in string.gmatch(os.getenv("BATCH_ADDRESSES") or "", "%S+") do addresses[#addresses + 1] = a end
local bodies = {}
if os.getenv("BATCH_MODE") == "batch" then
  bodies[1] = '{"connection_id":"' .. id .. '","addresses":["' .. table.concat(addresses, '","') .. '"]}'
else
  for i, a in ipairs(addresses) do
    bodies[i] = '{"connection_id":"' .. id .. '","address":"' .. a .. '"}'
  end
end
local headers = { ["Content-Type"] = "application/json" }
local n = 0

request = function()
  n = n + 1
  return wrk.format("POST", "/read", headers, bodies[(n - 1) % #bodies + 1])
end

response = function(status, headers, body)
  if status ~= 200 or string.find(body, '"error"', 1, true) then
    io.stderr:write("unexpected answer " .. status .. ": " .. string.sub(body, 1, 400) .. "\n")
    wrk.thread:stop()
  end
end
