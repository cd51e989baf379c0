# Debian packages of the installation tree, made by CPack's DEB generator from
# the build tree the programs were built in (scripts/package.sh).
#
# One package per component group: `corvane` (the daemon, gavrel,
# corvane-locate) and, where the collector is built, `corvane-collector`. A
# group holds the component <pkg> (what `cmake --install` lays out under the
# prefix as well) and <pkg>-deb (only ever installed by name, as CPack does:
# the systemd unit under /lib/systemd/system and the files Debian wants under
# /usr/share). Both packages keep the tree the programs expect, /opt/corvane.
#
# The version is the project's; `cpack -D CPACK_PACKAGE_VERSION=V` packages the
# same build under another version (the upgrade test does).

set(CORVANE_DEB_PREFIX /opt/corvane)
set(CORVANE_DEB_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)

# corvane_deb_files(<pkg> PROGRAMS <targets...> UNIT <unit template> [DOCS <files...>]
#                   [CONFFILES <paths...>] PURGE <paths...> PURGE_WHAT <text>
#                   [SUGGESTS <text>])
# <pkg> holds the install rules of component <pkg> (PROGRAMS: the targets they
# install, which scripts/package.sh builds) and its package-only files:
# <unit template> (in the current source directory; @CORVANE_PREFIX@ and
# @CORVANE_UNIT_DOCUMENTATION@ replaced) as /lib/systemd/system/<pkg>.service,
# the copyright, DOCS and the lintian overrides
# packaging/deb/<pkg>/lintian-overrides; packaging/deb/<pkg>/description is
# its description. CONFFILES (relative to the prefix) are its conffiles; PURGE
# (relative to the prefix, shell patterns allowed) is what the program writes
# and a purge removes, PURGE_WHAT says so in words. The maintainer scripts are
# packaging/deb/maint/*.in for the unit. The changelog is written when
# packaging, since it carries the version being packaged
# (packaging/deb/staged.cmake). Every package ships conf/ as the daemon's
# install rules make it (0750), so that the packages sharing it agree.
function(corvane_deb_files pkg)
  cmake_parse_arguments(D "" "UNIT;PURGE_WHAT;SUGGESTS" "PROGRAMS;DOCS;CONFFILES;PURGE" ${ARGN})
  set(doc /usr/share/doc/${pkg})
  install(CODE "
    set(CORVANE_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CORVANE_UNIT_DOCUMENTATION \"file://${doc}/README.md\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${D_UNIT}\"
                   \"\$ENV{DESTDIR}/lib/systemd/system/${pkg}.service\" @ONLY)
  " COMPONENT ${pkg}-deb EXCLUDE_FROM_ALL)
  install(DIRECTORY DESTINATION conf
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
          COMPONENT ${pkg}-deb EXCLUDE_FROM_ALL)
  install(FILES ${CORVANE_DEB_SOURCE_DIR}/copyright ${D_DOCS} DESTINATION ${doc}
          COMPONENT ${pkg}-deb EXCLUDE_FROM_ALL)
  install(FILES ${CORVANE_DEB_SOURCE_DIR}/${pkg}/lintian-overrides
          DESTINATION /usr/share/lintian/overrides RENAME ${pkg}
          COMPONENT ${pkg}-deb EXCLUDE_FROM_ALL)

  set(control ${PROJECT_BINARY_DIR}/deb/${pkg})
  set(PKG ${pkg})
  set(UNIT ${pkg}.service)
  set(CORVANE_PREFIX ${CORVANE_DEB_PREFIX})
  list(JOIN D_PURGE " " PURGE)
  set(PURGE_WHAT "${D_PURGE_WHAT}")
  set(extra)
  foreach(script postinst prerm postrm)
    configure_file(${CORVANE_DEB_SOURCE_DIR}/maint/${script}.in ${control}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND extra ${control}/${script})
  endforeach()
  if(D_CONFFILES)
    list(TRANSFORM D_CONFFILES PREPEND ${CORVANE_DEB_PREFIX}/)
    list(JOIN D_CONFFILES "\n" text)
    file(WRITE ${control}/conffiles "${text}\n")
    list(APPEND extra ${control}/conffiles)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_DEB_PACKAGES ${pkg})
  set_property(GLOBAL PROPERTY CORVANE_DEB_CONTROL_${pkg} ${extra})
  set_property(GLOBAL PROPERTY CORVANE_DEB_SUGGESTS_${pkg} "${D_SUGGESTS}")
  set_property(GLOBAL PROPERTY CORVANE_DEB_PROGRAMS_${pkg} ${D_PROGRAMS})
endfunction()

# Called once every install rule is known: the CPack configuration of the
# packages declared with corvane_deb_files.
function(corvane_deb_packages)
  get_property(packages GLOBAL PROPERTY CORVANE_DEB_PACKAGES)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME corvane)
  set(CPACK_PACKAGE_VENDOR "corvane")
  set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@corvane.example.org>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CORVANE_DEB_PREFIX})
  set(CPACK_INSTALL_PREFIX ${CORVANE_DEB_PREFIX})
  # The unit and /usr/share lie outside the prefix: install into a staging
  # root (DESTDIR) with the real prefix.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Library dependencies as dpkg-shlibdeps finds them in the stripped programs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${CORVANE_DEB_SOURCE_DIR}/staged.cmake)
  set(CPACK_CORVANE_DEB_SOURCE_DIR ${CORVANE_DEB_SOURCE_DIR})

  set(all)
  set(programs)
  foreach(pkg IN LISTS packages)
    # CPack's component variables carry the component's name upper-cased as it
    # is, hyphens included.
    string(TOUPPER ${pkg} PKG)
    list(APPEND all ${pkg} ${pkg}-deb)
    set(CPACK_COMPONENT_${PKG}_GROUP ${pkg})
    set(CPACK_COMPONENT_${PKG}-DEB_GROUP ${pkg})
    get_property(p GLOBAL PROPERTY CORVANE_DEB_PROGRAMS_${pkg})
    list(APPEND programs ${p})
    set(CPACK_DEBIAN_${PKG}_PACKAGE_NAME ${pkg})
    set(CPACK_DEBIAN_${PKG}_FILE_NAME DEB-DEFAULT)
    file(READ ${CORVANE_DEB_SOURCE_DIR}/${pkg}/description description)
    string(STRIP "${description}" description)
    set(CPACK_DEBIAN_${PKG}_DESCRIPTION "${description}")
    set(CPACK_COMPONENT_GROUP_${PKG}_DESCRIPTION "${description}")
    get_property(extra GLOBAL PROPERTY CORVANE_DEB_CONTROL_${pkg})
    set(CPACK_DEBIAN_${PKG}_PACKAGE_CONTROL_EXTRA ${extra})
    get_property(suggests GLOBAL PROPERTY CORVANE_DEB_SUGGESTS_${pkg})
    if(suggests)
      set(CPACK_DEBIAN_${PKG}_PACKAGE_SUGGESTS "${suggests}")
    endif()
  endforeach()
  set(CPACK_COMPONENTS_ALL ${all})
  include(CPack)
  # What scripts/package.sh builds before it packages: the packaged programs only.
  add_custom_target(deb_programs)
  add_dependencies(deb_programs ${programs})
endfunction()
