-- wrk: POST /upload with a one-file form and a wrong token, as a client
-- guessing the token would.
wrk.method = "POST"
wrk.headers["X-Auth"] = "00000000"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=gUeSs"
wrk.body = '--gUeSs\r\nContent-Disposition: form-data; name="file"; filename="g.txt"\r\n\r\nguess\r\n--gUeSs--\r\n'
