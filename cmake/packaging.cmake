# Debian packages, one per install component, built by CPack.
#
#   dorva_package(<component> NAME <package> SECTION <section>
#                 SUMMARY <one line> DESCRIPTION <line>...
#                 [DEPENDS <component>...] [REQUIRES <Debian relation>...]
#                 [MANPAGES <page.N>...] [SYSUSERS <sysusers.d file>]
#                 [SERVICE <unit file>] [STATEDIR <dir> USER <name>]
#                 [CONFFILES <path>...])
#
# installs the package's copyright file and changelog, its manual pages
# (compressed, into manN by their file name's section; the suite renders
# each one); with SYSUSERS the sysusers.d entry, created at configure; with
# SERVICE the systemd unit and the maintainer scripts that enable, start,
# stop and purge it; with STATEDIR a directory made at configure, mode
# 0700 and owned by USER (of the SYSUSERS entry), and removed at purge. DESCRIPTION lines stay under 80 columns. Dependencies
# on shared libraries come from dpkg-shlibdeps; DEPENDS names components of
# this project, depended on at this exact version; REQUIRES adds other
# Debian packages ("adduser", "systemd (>= 252)"). CONFFILES are absolute
# paths under /etc that the component installs. dorva_finish_packages(), called once after every component is
# declared, hands the list to CPack.

set(DORVA_MAINTAINER "libdorva maintainers <maintainers@libdorva.example.org>")
set(DORVA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(DORVA_CPACK_PROJECT ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(DORVA_CPACK_STRIP ${CMAKE_CURRENT_LIST_DIR}/cpack_strip.cmake)

# Manual pages and the changelog go in compressed, with no name or time in
# the gzip header so that the packages are reproducible.
function(dorva_gzip target source output)
  get_filename_component(dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

dorva_gzip(dorva_changelog ${DORVA_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

function(dorva_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SECTION;SUMMARY;SERVICE;SYSUSERS;STATEDIR;USER"
    "DESCRIPTION;DEPENDS;REQUIRES;MANPAGES;CONFFILES")
  string(TOUPPER ${component} id)
  string(JOIN "\n" description ${arg_DESCRIPTION})  # one line each, under 80 columns
  set_property(GLOBAL APPEND PROPERTY DORVA_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY DORVA_${id}_NAME ${arg_NAME})
  set_property(GLOBAL PROPERTY DORVA_${id}_SECTION ${arg_SECTION})
  set_property(GLOBAL PROPERTY DORVA_${id}_DESCRIPTION "${arg_SUMMARY}\n${description}")
  set_property(GLOBAL PROPERTY DORVA_${id}_DEPENDS ${arg_DEPENDS})

  install(FILES ${DORVA_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME} COMPONENT ${component})

  foreach(page IN LISTS arg_MANPAGES)
    get_filename_component(page ${page} ABSOLUTE)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    dorva_gzip(${name}_manual ${page} ${CMAKE_BINARY_DIR}/man/${name}.gz)
    install(FILES ${CMAKE_BINARY_DIR}/man/${name}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    set_property(GLOBAL APPEND PROPERTY DORVA_MANPAGES ${page})
  endforeach()

  # Maintainer scripts, assembled from the fragments each feature needs.
  set(control_dir ${CMAKE_BINARY_DIR}/packaging/${arg_NAME})
  set(control_files)
  set(fragments)
  if(arg_SYSUSERS)
    set(DORVA_SYSUSERS ${arg_NAME}.conf)
    install(FILES ${arg_SYSUSERS} DESTINATION lib/sysusers.d RENAME ${DORVA_SYSUSERS}
      COMPONENT ${component})
    list(APPEND fragments sysusers.postinst)
    list(APPEND arg_REQUIRES "systemd | systemd-standalone-sysusers")
  endif()
  if(arg_STATEDIR)
    set(DORVA_STATEDIR ${arg_STATEDIR})
    set(DORVA_STATE_USER ${arg_USER})
    list(APPEND fragments statedir.postinst statedir.postrm)
  endif()
  if(arg_SERVICE)
    get_filename_component(DORVA_UNIT ${arg_SERVICE} NAME)
    install(FILES ${arg_SERVICE} DESTINATION lib/systemd/system COMPONENT ${component})
    list(APPEND fragments service.postinst service.prerm service.postrm)
  endif()
  foreach(script postinst prerm postrm)
    set(body)
    foreach(fragment IN LISTS fragments)
      if(fragment MATCHES "\\.${script}$")
        file(READ ${DORVA_PACKAGING_DIR}/${fragment}.in text)
        string(CONFIGURE "${text}" text @ONLY)
        string(APPEND body "\n${text}")
      endif()
    endforeach()
    if(body)
      file(WRITE ${control_dir}/${script} "#!/bin/sh\nset -e\n${body}")
      list(APPEND control_files ${control_dir}/${script})
    endif()
  endforeach()
  if(arg_CONFFILES)
    list(JOIN arg_CONFFILES "\n" conffiles)
    file(WRITE ${control_dir}/conffiles "${conffiles}\n")
    list(APPEND control_files ${control_dir}/conffiles)
  endif()
  set_property(GLOBAL PROPERTY DORVA_${id}_CONTROL ${control_files})
  list(JOIN arg_REQUIRES ", " requires)
  set_property(GLOBAL PROPERTY DORVA_${id}_REQUIRES "${requires}")
endfunction()

macro(dorva_finish_packages)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT ${DORVA_MAINTAINER})
  # Installed as into /usr, under a staging root: the files that are
  # written at install time see the final prefix.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DORVA_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${DORVA_CPACK_STRIP})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  # The synopsis is each package's own; CPack would put the project's
  # description in front of it.
  set(CPACK_PROJECT_CONFIG_FILE ${DORVA_CPACK_PROJECT})
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY DORVA_COMPONENTS)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} id)
    get_property(CPACK_DEBIAN_${id}_PACKAGE_NAME GLOBAL PROPERTY DORVA_${id}_NAME)
    get_property(CPACK_DEBIAN_${id}_PACKAGE_SECTION GLOBAL PROPERTY DORVA_${id}_SECTION)
    get_property(CPACK_COMPONENT_${id}_DESCRIPTION GLOBAL PROPERTY DORVA_${id}_DESCRIPTION)
    get_property(CPACK_COMPONENT_${id}_DEPENDS GLOBAL PROPERTY DORVA_${id}_DEPENDS)
    get_property(CPACK_DEBIAN_${id}_PACKAGE_CONTROL_EXTRA GLOBAL PROPERTY DORVA_${id}_CONTROL)
    get_property(CPACK_DEBIAN_${id}_PACKAGE_DEPENDS GLOBAL PROPERTY DORVA_${id}_REQUIRES)
  endforeach()
  include(CPack)
endmacro()
