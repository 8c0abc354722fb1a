# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package with a shared library postinst and postrm scripts
# that only call ldconfig; the ldconfig trigger that the package declares
# already does that (lintian: maintscript-calls-ldconfig). Such scripts are
# taken out of the package again, and any other script is left alone.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir ${deb}.unpacked)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND dpkg-deb -R ${deb} ${dir} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script postinst postrm)
    set(file ${dir}/DEBIAN/${script})
    if(EXISTS ${file})
      file(READ ${file} text)
      string(REGEX REPLACE "#[^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n|[ \t]*ldconfig[ \t]*\n|fi\n|[ \t\n]" "" rest "${text}")
      if(text MATCHES "ldconfig" AND rest STREQUAL "")
        file(REMOVE ${file})
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${dir} ${deb}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
