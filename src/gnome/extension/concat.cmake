# Joins the entry file's head, the agent and the entry file's tail into one
# extension.js: cmake -DHEAD=... -DBODY=... -DTAIL=... -DOUT=... -P concat.cmake
file(READ ${HEAD} head)
file(READ ${BODY} body)
file(READ ${TAIL} tail)
file(WRITE ${OUT} "${head}${body}${tail}")
