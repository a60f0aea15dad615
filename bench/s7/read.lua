-- POST /read of DB1.DBD0 on the connection identifier in $S7_ID; any
-- answer other than 200 stops the run.
local body = '{"connection_id":"' .. (os.getenv("S7_ID") or "") .. '","address":"DB1.DBD0"}'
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
