# Writes the build texts into OUT (rewritten only when they change):
# short commit, build date-time and tool chain. Run at every build.
execute_process(COMMAND git rev-parse --short HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
endif()
string(TIMESTAMP build_time "%Y-%m-%d %H:%M:%S")
set(content "// Generated at build time.
namespace hallorn {
extern const char kGitCommitCode[] = \"${commit}\";
extern const char kBuildDateTime[] = \"${build_time}\";
extern const char kToolchain[] = \"${TOOLCHAIN}\";
}  // namespace hallorn
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
