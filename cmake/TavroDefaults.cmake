# Compiler settings shared by every target of the project.

# Debug information of the Debug and RelWithDebInfo builds: full, or line
# tables only (-g1), which is all that sanitizer reports and backtraces
# use, at a quarter less compile time; scripts/test builds with lines.
set(TAVRO_DEBUG_INFO "full" CACHE STRING "Debug information in Debug and RelWithDebInfo builds: full or lines")
set_property(CACHE TAVRO_DEBUG_INFO PROPERTY STRINGS full lines)
if(TAVRO_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g on the command line, so it wins.
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT TAVRO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TAVRO_DEBUG_INFO is full or lines, not ${TAVRO_DEBUG_INFO}")
endif()

if(TAVRO_SANITIZE)
  # Recovering would let a test pass after a reported fault.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if((TAVRO_SANITIZE OR TAVRO_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # GCC names an AddressSanitizer build by __SANITIZE_ADDRESS__, clang 14
  # only by __has_feature: the code tests the one name.
  add_compile_definitions(__SANITIZE_ADDRESS__=1)
endif()

if(TAVRO_FUZZ)
  # Coverage instrumentation for everything the fuzzers link; the fuzzer's
  # own main is added to the fuzz executables only.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavro_target_defaults(target) applies the project's warning set and, in
# optimised builds, hardening. Third-party headers are SYSTEM includes, so
# these apply to our code only.
function(tavro_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wshadow
    -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor
    -Wold-style-cast
    -Woverloaded-virtual
    -Wformat=2
    -Wundef
    -Wcast-qual
    -Wimplicit-fallthrough
    # -Wswitch-enum is left off: it forbids a default case, which hides intent
    # in switches over wire values that are open-ended by nature.
    # -Wuseless-cast is left off: casts kept for clarity at wire boundaries.
  )
  if(TAVRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NOT TAVRO_SANITIZE AND NOT TAVRO_FUZZ)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong
      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# tavro_add_test(NAME name SOURCES ... LIBS ... LABELS ...) builds one GoogleTest
# executable and registers its cases with CTest under the given labels.
function(tavro_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tavro_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# tavro_install_configured(SOURCE file.in DESTINATION dir VARIABLE name
# VALUE value) installs file.in, without its .in, configured (@ONLY) at
# install time with the variable set to the value, which may name
# ${CMAKE_INSTALL_PREFIX}: the file says where this install puts things.
# Each install configures into a staging folder of its own, so installs
# to different prefixes at once never take each other's copy.
function(tavro_install_configured)
  cmake_parse_arguments(C "" "SOURCE;DESTINATION;VARIABLE;VALUE" "" ${ARGN})
  get_filename_component(source "${C_SOURCE}" ABSOLUTE)
  get_filename_component(name "${C_SOURCE}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  if(IS_ABSOLUTE "${C_DESTINATION}")
    set(destination "${C_DESTINATION}")
  else()
    set(destination "\${CMAKE_INSTALL_PREFIX}/${C_DESTINATION}")
  endif()
  install(CODE "
    set(${C_VARIABLE} \"${C_VALUE}\")
    string(RANDOM LENGTH 16 stage)
    set(stage \"${CMAKE_CURRENT_BINARY_DIR}/installing-\${stage}\")
    configure_file(\"${source}\" \"\${stage}/${name}\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\" TYPE FILE FILES \"\${stage}/${name}\")
    file(REMOVE_RECURSE \"\${stage}\")")
endfunction()
