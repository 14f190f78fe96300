# Run by the install before it copies anything (orvane_build_dir and
# orvane_built_files are set by the install script): a build that lacks a
# piece of the install fails it here, naming what to build, so an install
# is either whole or not started.
set(missing "")
foreach(file IN LISTS orvane_built_files)
  if(NOT EXISTS "${file}")
    string(APPEND missing "\n  ${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "Nothing was installed: the build lacks${missing}\n"
    "Build the app first: cmake --build ${orvane_build_dir} --target orvane")
endif()
