# The window's page files are compressed at build time and linked into the executable.
# (Filled in together with the app shell.)
