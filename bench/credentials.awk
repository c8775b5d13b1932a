# A credentials.json of `count` sessions of realistic size, fast enough for 100,000 of them.
#
#   awk -v count=N -v special=ORIGIN -v jwt=JWT -v now=SECS [-v place=last|first] [-v due=1] \
#       -f credentials.awk
#
# The special session is the current one. place=first puts it where a save would (ORIGIN must
# sort before "https://gw0"), else it comes last. due=1 makes it due for renewal: it ends in
# 850 s of a one-hour lifetime, inside the 900-second margin, so it stays due, and unexpired,
# for a while of benchmarking. Its token endpoint is ORIGIN/token. The others are fresh for a
# day, at https://gwNNNNN.example. No final newline, as velmora writes it.
function session(o, issued, expires,   r) {
  r = o
  gsub(/[^a-z0-9]/, "", r)
  printf "    \"%s\": {\n      \"storage\": \"file\",\n      \"jwt\": \"%s\",\n      \"refresh_token\": \"refresh-%s\",\n      \"token_endpoint\": \"%s/token\",\n      \"issued_at\": %s,\n      \"expires_at\": %s\n    }", o, jwt, r, o, issued, expires
}
function special_session() {
  if (due) session(special, now - 2750, now + 850)
  else session(special, now, now + 86400)
}
BEGIN {
  printf "{\n  \"current\": \"%s\",\n  \"sessions\": {\n", special
  if (place == "first") { special_session(); if (count > 1) printf ",\n" }
  for (i = 0; i < count - 1; i++) {
    if (i > 0) printf ",\n"
    session(sprintf("https://gw%05d.example", i), now, now + 86400)
  }
  if (place != "first") { if (count > 1) printf ",\n"; special_session() }
  printf "\n  }\n}"
}
