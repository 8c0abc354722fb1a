# optional_part(<found> <tool> <part>): when <found> is false, leaves <part>
# out of the build and says so, or, with REQUIRE_ALL_CHECKS (the presets that
# CI runs), stops, so that a missing tool never skips tests silently there.
function(optional_part found tool part)
  if(${found})
    return()
  endif()
  if(REQUIRE_ALL_CHECKS)
    message(FATAL_ERROR "${tool} was not found, and ${part} need it (REQUIRE_ALL_CHECKS is on; "
                        "scripts/deps installs what is missing)")
  endif()
  message(STATUS "Leaving out ${part}: ${tool} was not found")
endfunction()
