# The Debian package of the three programs, made by CPack from a build folder:
#   cpack --config <build>/CPackConfig.cmake -B <folder>
# writes brelo-compute_<version>_amd64.deb (scripts/package does it for the
# default build). Layout:
#   /usr/lib/brelo-compute/BreloCompute            quor-app under its product file name
#   /usr/lib/brelo-compute/quor-core, quor-runner   beside it: quor-app starts quor-core
#                                                   from its own folder, quor-core finds
#                                                   quor-runner from its own
#   /usr/lib/brelo-compute/backends/ort-cpu/        the pinned ONNX Runtime pack, where
#                                                   quor-core looks first (beside its program)
#   /usr/bin/BreloCompute                           a link to the program, for menus and shells
#   /usr/share/applications, /usr/share/icons/hicolor, /usr/share/man/man1,
#   /usr/share/doc/brelo-compute
# The helpers are private programs, so they stay out of PATH.
if(NOT (TARGET quor-app AND TARGET quor-core AND TARGET quor-runner))
    return()
endif()

set(QUOR_PRODUCT_NAME "Brelo Compute")
set(QUOR_PROGRAM_FILE "BreloCompute")
set(QUOR_PACKAGE_MAINTAINER "Brelo Compute developers <packages@brelo.invalid>"
    CACHE STRING "The package's maintainer: a name and a mail address")
set(quor_pkg_lib lib/brelo-compute)
set(quor_pkg_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${quor_pkg_gen})

# ---- The programs. quor-app keeps its name in the build tree; the package
# installs it under the product's file name.
install(TARGETS quor-core quor-runner RUNTIME DESTINATION ${quor_pkg_lib})
install(TARGETS quor-app RUNTIME DESTINATION ${quor_pkg_lib})
# They leave without the compilers' version notes (.comment): they say who
# built the package, nothing a program needs.
install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${quor_pkg_lib}\")
    file(RENAME \"\${dir}/quor-app\" \"\${dir}/${QUOR_PROGRAM_FILE}\")
    foreach(program ${QUOR_PROGRAM_FILE} quor-core quor-runner)
        execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment \"\${dir}/\${program}\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
")
file(CREATE_LINK ../${quor_pkg_lib}/${QUOR_PROGRAM_FILE} ${quor_pkg_gen}/${QUOR_PROGRAM_FILE} SYMBOLIC)
install(FILES ${quor_pkg_gen}/${QUOR_PROGRAM_FILE} DESTINATION bin)

# ---- The ONNX Runtime pack: without it onnxruntime jobs cannot run, so a
# package is never made without it.
if(EXISTS ${QUOR_ORT_LIBRARY})
    install(FILES ${QUOR_ORT_PACK_DIR}/libonnxruntime.so DESTINATION ${quor_pkg_lib}/backends/ort-cpu)
else()
    install(CODE "message(FATAL_ERROR \"no ONNX Runtime library at ${QUOR_ORT_LIBRARY}: run scripts/bootstrap\")")
endif()

# ---- The menu entry, its icons and the package's documents.
# The entry speaks the window's languages: each name is the tray's tooltip
# and each comment the page's tagline, from the message catalogues.
file(GLOB quor_catalogues ${PROJECT_SOURCE_DIR}/app/i18n/*.json)
set(quor_desktop_names "")
set(quor_desktop_comments "")
foreach(catalogue IN LISTS quor_catalogues)
    get_filename_component(locale ${catalogue} NAME_WE)
    file(READ ${catalogue} tray_texts)
    file(READ ${PROJECT_SOURCE_DIR}/app/web/locales/${locale}.json page_texts)
    string(JSON name GET "${tray_texts}" tray tooltip)
    string(JSON comment GET "${page_texts}" shell tagline)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${catalogue} ${PROJECT_SOURCE_DIR}/app/web/locales/${locale}.json)
    if(locale STREQUAL "en")
        set(quor_desktop_comment "${comment}")
        continue()
    endif()
    string(REPLACE "-" "_" key ${locale})  # pt-BR is pt_BR in a menu entry
    string(APPEND quor_desktop_names "Name[${key}]=${name}\n")
    string(APPEND quor_desktop_comments "Comment[${key}]=${comment}\n")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/app/packaging/brelo-compute.desktop.in
               ${quor_pkg_gen}/${QUOR_APP_ID}.desktop @ONLY)
install(FILES ${quor_pkg_gen}/${QUOR_APP_ID}.desktop DESTINATION share/applications)
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=128x128@2")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 file)
    list(GET pair 1 theme_dir)
    install(FILES ${QUOR_APP_ICONS_DIR}/${file} DESTINATION share/icons/hicolor/${theme_dir}/apps
            RENAME ${QUOR_APP_ID}.png)
endforeach()

execute_process(COMMAND date -u -R -d @${QUOR_BUILD_TIME} OUTPUT_VARIABLE quor_package_date
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/app/packaging/changelog.in ${quor_pkg_gen}/changelog @ONLY)
execute_process(COMMAND date -u +%Y-%m-%d -d @${QUOR_BUILD_TIME} OUTPUT_VARIABLE quor_manual_date
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/app/packaging/${QUOR_PROGRAM_FILE}.1 ${quor_pkg_gen}/${QUOR_PROGRAM_FILE}.1 @ONLY)
foreach(doc changelog ${QUOR_PROGRAM_FILE}.1)
    add_custom_command(OUTPUT ${quor_pkg_gen}/${doc}.gz
        COMMAND gzip -9nkf ${quor_pkg_gen}/${doc}
        DEPENDS ${quor_pkg_gen}/${doc} VERBATIM)
endforeach()
add_custom_target(quor_package_docs ALL DEPENDS ${quor_pkg_gen}/changelog.gz ${quor_pkg_gen}/${QUOR_PROGRAM_FILE}.1.gz)
install(FILES ${quor_pkg_gen}/${QUOR_PROGRAM_FILE}.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/app/packaging/copyright ${quor_pkg_gen}/changelog.gz
        DESTINATION share/doc/brelo-compute)

# ---- The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelo-compute)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${QUOR_APP_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${QUOR_PRODUCT_NAME} turns this computer into a paid CPU inference
worker of its operator's network. The desktop window and tray icon
(${QUOR_PROGRAM_FILE}) start the background agent, which runs each job in a
confined process of its own.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUOR_BUILTIN_WEB_URL}")
# Dependencies from the libraries the programs link, and the tray library that
# quor-app loads at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1")
# Without a tray host, a start at sign-in (--background) shows nothing: GNOME
# needs its AppIndicator extension; Plasma, Xfce, MATE, Cinnamon and LXQt host
# the icon in their own panels. Only suggested, as apt installs what a package
# recommends: the extension would bring GNOME's shell and display manager
# onto any other desktop, or onto a machine with none.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator | plasma-workspace")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

# The package's test: cpack from this build folder, the package checked
# unpacked, its program started on a virtual display. About a minute on a
# quiet machine, several beside builds; the limit is there for a hang.
if(QUOR_TESTS)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    set(QUOR_TEST_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter with the Debian modules")
    add_test(NAME package
             COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" ${QUOR_TEST_PYTHON} -m unittest -v package_test
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/package)
    set_tests_properties(package PROPERTIES LABELS package TIMEOUT 1800 ENVIRONMENT
        "PYTHONDONTWRITEBYTECODE=1;QUOR_CPACK=${CMAKE_CPACK_COMMAND};QUOR_BINARY_DIR=${PROJECT_BINARY_DIR};QUOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUOR_VERSION=${PROJECT_VERSION};QUOR_APP_ID=${QUOR_APP_ID};QUOR_APP_ICONS_DIR=${QUOR_APP_ICONS_DIR}")
endif()
