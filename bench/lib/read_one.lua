-- POST /read of the address in $READ_ADDRESS on the connection identifier in
-- $READ_ID; any answer other than 200 stops the run.
local body = '{"connection_id":"' .. (os.getenv("READ_ID") or "") .. '","address":"' ..
  (os.getenv("READ_ADDRESS") or "") .. '"}'
local headers = { ["Content-Type"] = "application/json" }

request = function()
  return wrk.format("POST", "/read", headers, body)
end

response = function(status, headers, body)
  if status ~= 200 then
    io.stderr:write("unexpected answer " .. status .. ": " .. body .. "\n")
    wrk.thread:stop()
  end
end
