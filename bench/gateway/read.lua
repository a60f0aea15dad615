-- POST /read of an unknown identifier: the full HTTP, JSON and pool path.
wrk.method = "POST"
wrk.body = '{"connection_id":"bench","address":"hr-float:0"}'
wrk.headers["Content-Type"] = "application/json"
