# Writes OUT with the short git revision of SRC and the current time. Run at
# every build by the version_info target; the file is rewritten only when the
# revision changes, so the build time is that of the first build of a
# revision and builds in between relink nothing.
# safe.directory: a tree checked out by another user still names its revision.
execute_process(COMMAND git -c safe.directory=* -C "${SRC}" rev-parse --short HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown")
endif()
string(TIMESTAMP built "%Y-%m-%d %H:%M")
set(text "// Generated at build time.\nnamespace version {\nextern const char* const Version = \"${rev}\";\nextern const char* const Build = \"${built}\";\n}  // namespace version\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
# Only the revision decides whether to rewrite: a new minute alone must not
# rebuild everything on every build.
string(REGEX MATCH "Version = \"[^\"]*\"" old_rev "${old}")
if(NOT old_rev STREQUAL "Version = \"${rev}\"")
  file(WRITE "${OUT}" "${text}")
endif()
