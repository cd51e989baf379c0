# Runs inside cpack, after the files of each package were staged: drops the
# sections a stripped Debian binary does without (as dh_strip does), and
# writes each package's Debian changelog for the version being packaged, which
# may differ from the project's (`cpack -D CPACK_PACKAGE_VERSION=V`).
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/opt/corvane/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${program} failed")
  endif()
endforeach()

string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
# A version without a Debian revision is a native package's: its changelog is
# changelog.gz, otherwise changelog.Debian.gz.
set(version ${CPACK_PACKAGE_VERSION})
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  set(name changelog.Debian)
else()
  set(name changelog)
endif()
file(GLOB docs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/share/doc/*")
foreach(doc IN LISTS docs)
  get_filename_component(pkg ${doc} NAME)
  file(WRITE ${doc}/${name}
       "${pkg} (${version}) unstable; urgency=medium\n\n"
       "  * Built from the corvane source tree at version ${version}.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${when}\n")
  file(REMOVE ${doc}/${name}.gz)
  execute_process(COMMAND gzip -9n ${doc}/${name} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/${name} failed")
  endif()
endforeach()
if(NOT docs)
  message(FATAL_ERROR "no staged package documentation under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
