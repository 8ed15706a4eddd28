# SPDX-License-Identifier: GPL-2.0-or-later
# cmake -DSRC=PAGE -DOUT=FILE -DEXAMPLES=DIR -P manpage.cmake
#
# Writes the manual page PAGE to FILE with the examples' directory as this
# build installs it: the sources name the Debian package's
# /usr/share/doc/vantid/examples, which a build under another prefix (such
# as run-server.sh's /usr/local) puts elsewhere.
file(READ "${SRC}" page)
string(REPLACE "-" "\\-" dir "${EXAMPLES}")
string(REPLACE "/usr/share/doc/vantid/examples" "${dir}" page "${page}")
file(WRITE "${OUT}" "${page}")
