-- POST /read of ns=1;s=Double on the connection identifier in $OPCUA_ID;
-- any answer other than 200 stops the run.
local body = '{"connection_id":"' .. (os.getenv("OPCUA_ID") or "") .. '","address":"ns=1;s=Double"}'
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
