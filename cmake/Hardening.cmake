# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all: FORTIFY, the
# stack protector, format checks, relro and immediate binding. Taken from dpkg-buildflags
# itself, so the programs and the library are built as Debian builds its own; only the
# hardening part, as the difference from hardening=-all, so that the build type keeps the
# optimisation and debug information. Not with the sanitizers, which check the same calls.
option(SWITCHBOX_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)

if(SWITCHBOX_HARDENING AND NOT SWITCHBOX_SANITIZE)
  find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
    message(STATUS "dpkg-buildflags not found (package dpkg-dev): built without hardening flags")
  else()
    # buildflags(VAR FLAGS HARDENING): the flags FLAGS with hardening=HARDENING, as a list
    function(buildflags var flags hardening)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=DEB_BUILD_OPTIONS DEB_BUILD_MAINT_OPTIONS=hardening=${hardening}
                ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${flags}
        OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(out UNIX_COMMAND "${out}")
      set(${var} ${out} PARENT_SCOPE)
    endfunction()
    foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
      buildflags(hardened ${flags} +all)
      buildflags(plain ${flags} -all)
      if(plain)
        list(REMOVE_ITEM hardened ${plain})
      endif()
      set(hardening_${flags} ${hardened})
    endforeach()
    message(STATUS "Hardening flags from dpkg-buildflags: ${hardening_CPPFLAGS} ${hardening_CXXFLAGS} ${hardening_LDFLAGS}")
    # _FORTIFY_SOURCE needs optimisation, and says so in every file of a build without it.
    add_compile_options(
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${hardening_CPPFLAGS}>" ${hardening_CXXFLAGS})
    add_link_options(${hardening_LDFLAGS})
  endif()
endif()
