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

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC collects its garbage once its heap passes 128 MiB (on machines with
  # 1 GiB or more); from 512 MiB on, the large sources compile in a tenth
  # less time for a quarter more memory (under 1 GiB each).
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()

# The linker (-fuse-ld=), empty for the compiler's default: lld links the
# large test programs in a fifth of ld.bfd's time.
set(TAVRO_LINKER "" CACHE STRING "Linker to use, as -fuse-ld= takes it (for example lld); empty for the default")
if(TAVRO_LINKER)
  add_link_options(-fuse-ld=${TAVRO_LINKER})
endif()
if(TAVRO_LINKER STREQUAL "lld")
  # One thread per link: the programs here link in a tenth of a second,
  # where lld's thread per CPU costs more than it saves (half the wall time
  # and a third of the CPU of a link), and a build links many at once.
  add_link_options(-Wl,--threads=1)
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

# Programs are position-independent executables (-pie at the link, as
# POSITION_INDEPENDENT_CODE asks once the linker is known to take it).
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

# Whether the programs carry Debian's hardening in full: every optimised
# build but the sanitizer and fuzz ones, whose runtimes bring their own
# checks (and _FORTIFY_SOURCE needs the optimiser).
if(NOT TAVRO_SANITIZE AND NOT TAVRO_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(TAVRO_HARDENED ON)
else()
  set(TAVRO_HARDENED OFF)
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
    # Full RELRO: every relocation resolved at start, then read-only.
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  set_property(GLOBAL APPEND PROPERTY TAVRO_TARGETS ${target})
endfunction()

# --- Precompiled headers (TAVRO_PCH)
#
# Much of each source's compile time goes to the same third-party headers
# (the standard library, GoogleTest, Asio, nlohmann/json, Qt). With
# TAVRO_PCH they are compiled once per build for each kind of target and
# reach every source of that kind precompiled:
#   exe: programs and tests without Qt (-fPIE),
#   lib: libraries without Qt (-fPIC),
#   qt:  libraries and programs on Qt, which Qt makes -fPIC; only these
#        see Qt's keyword macros (signals, slots, emit).
# A precompiled header holds only for the options and macros it was made
# with: each kind's is made by a target of its own with the options of
# tavro_target_defaults, and its macros are given to every target of the
# kind. A target's own macros must leave these headers alone, so one that
# turns Qt's keywords off (QT_NO_KEYWORDS) keeps its own includes. GCC
# refuses a header that does not fit (an error under -Werror), clang one
# whose macros differ.
# The headers reach every source whether it includes them or not, so a
# missing include shows only in a build without TAVRO_PCH: scripts/test's
# optimised build is one.
option(TAVRO_PCH "Precompile the third-party headers the targets share" OFF)

set(tavro_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <stdexcept> <string> <string_view> <thread> <utility> <vector>)
set(tavro_pch_asio <asio/executor_work_guard.hpp> <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp>)
set(tavro_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
set(tavro_pch_json <nlohmann/json.hpp>)
set(tavro_pch_qt
  <QApplication> <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHBoxLayout> <QHash>
  <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QObject> <QPainter> <QPainterPath> <QPointer> <QProcess>
  <QRegularExpression> <QSettings> <QString> <QStringList> <QTemporaryDir> <QTimer> <QUrl> <QVBoxLayout> <QWidget>)

# tavro_uses_qt(target out): whether the target compiles against Qt, by
# what it links directly or through the interfaces of what it links.
function(tavro_uses_qt target out)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(seen "")
  set(queue ${links})
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:" OR item IN_LIST seen OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt6::")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(NOT imported)
      get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND queue ${next})
      endif()
    endif()
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# Called once every target exists: makes each kind's header and gives
# every target of the project its kind's, with the macros it was made with.
function(tavro_precompile_headers)
  set(dir ${PROJECT_BINARY_DIR}/pch)
  file(CONFIGURE OUTPUT ${dir}/main.cpp CONTENT "int main() { return 0; }\n")
  file(CONFIGURE OUTPUT ${dir}/empty.cpp CONTENT "")
  get_property(targets GLOBAL PROPERTY TAVRO_TARGETS)
  # Asio's configuration as the targets that use it give it to their users,
  # and GoogleTest's as its package gives it.
  set(asio "")
  foreach(target ${targets})
    get_target_property(definitions ${target} INTERFACE_COMPILE_DEFINITIONS)
    foreach(definition ${definitions})
      if(definition MATCHES "^ASIO_")
        list(APPEND asio ${definition})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES asio)
  if(NOT "ASIO_STANDALONE" IN_LIST asio)
    set(tavro_pch_asio "")
  endif()
  if(TAVRO_TESTS)
    set(gtest GTEST_HAS_PTHREAD=1)
  else()
    set(gtest "")
    set(tavro_pch_gtest "")
  endif()

  add_executable(tavro_pch_exe EXCLUDE_FROM_ALL ${dir}/main.cpp)
  set(exe_definitions ${asio} ${gtest})
  set(exe_headers ${tavro_pch_std} ${tavro_pch_asio} ${tavro_pch_json} ${tavro_pch_gtest})
  add_library(tavro_pch_lib STATIC EXCLUDE_FROM_ALL ${dir}/empty.cpp)
  set(lib_definitions ${asio})
  set(lib_headers ${tavro_pch_std} ${tavro_pch_asio} ${tavro_pch_json})
  set(kinds exe lib)
  if(TARGET Qt6::Widgets)
    # Qt's headers without the macros of its modules (QT_GUI_LIB, ...),
    # which every module's users have but QtCore's need not.
    add_library(tavro_pch_qt STATIC EXCLUDE_FROM_ALL ${dir}/empty.cpp)
    target_link_libraries(tavro_pch_qt PRIVATE Qt6::Core)
    foreach(module Gui Widgets Network)
      target_include_directories(tavro_pch_qt SYSTEM PRIVATE
        $<TARGET_PROPERTY:Qt6::${module},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    set(qt_definitions ${gtest})
    set(qt_headers ${tavro_pch_std} ${tavro_pch_json} ${tavro_pch_gtest} ${tavro_pch_qt})
    list(APPEND kinds qt)
  endif()
  foreach(kind ${kinds})
    target_compile_definitions(tavro_pch_${kind} PRIVATE ${${kind}_definitions})
    target_precompile_headers(tavro_pch_${kind} PRIVATE ${${kind}_headers})
    tavro_target_defaults(tavro_pch_${kind})
  endforeach()

  foreach(target ${targets})
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(definitions AND "QT_NO_KEYWORDS" IN_LIST definitions)
      continue()
    endif()
    tavro_uses_qt(${target} qt)
    get_target_property(type ${target} TYPE)
    if(qt)
      set(kind qt)
    elseif(type STREQUAL "EXECUTABLE")
      set(kind exe)
    else()
      set(kind lib)
    endif()
    target_compile_definitions(${target} PRIVATE ${${kind}_definitions})
    target_precompile_headers(${target} REUSE_FROM tavro_pch_${kind})
  endforeach()
endfunction()

if(TAVRO_PCH)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tavro_precompile_headers)
endif()

# tavro_test_optimisation(target): a test program is compiled at -Og where
# the build optimises: the code it tests keeps the build's level, and the
# tests compile in much less time (GCC at -Og in a fifth less than at -O1;
# clang takes -Og as -O1).
function(tavro_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  # GCC at -Og reports uninitialised values inside libstdc++ (std::regex,
  # std::function) that it cannot see through; the code under test keeps
  # the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Wno-maybe-uninitialized>)
  endif()
endfunction()

# tavro_add_test(NAME name SOURCES ... LIBS ... LABELS ...) builds one GoogleTest
# executable and registers its cases with CTest under the given labels.
function(tavro_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tavro_target_defaults(${T_NAME})
  tavro_test_optimisation(${T_NAME})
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
