# Compiles a target's files four to a unit. GCC reads every file of a unit but the first as
# a header and warns of each type that uses an anonymous namespace of one of them; in one
# unit that is the unit's own namespace, so the warning says nothing there.
function(qz_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  get_target_property(type ${name} TYPE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# qz_library(NAME DEPS...): a static library of every .cpp below the folder NAME.
# A folder may add its own settings (third-party packages) in NAME/lib.cmake,
# which runs after the target exists.
function(qz_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp ${CMAKE_SOURCE_DIR}/${name}/*.c)
  list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/program/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  if(WEMBREL_UNITY)
    qz_unity(${name})
    set(separate ${WEMBREL_UNITY_SEPARATE})
    list(FILTER separate INCLUDE REGEX "^${name}/")
    list(TRANSFORM separate PREPEND ${CMAKE_SOURCE_DIR}/)
    if(separate)
      set_source_files_properties(${separate} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${name}/lib.cmake)
    include(${CMAKE_SOURCE_DIR}/${name}/lib.cmake)
  endif()
endfunction()

# qz_test(NAME [SERIAL] [PROCESSORS n] [RESOURCE_LOCK name] [SOURCES files...]
#         [SEPARATE files...] LIBS libs... [LABELS labels...]):
# a GoogleTest binary; without SOURCES, every .cpp in the calling folder. SEPARATE: files
# compiled on their own rather than four to a unit (their helpers have the same names as a
# neighbour's, or a header they include does not mix). The label
# "concurrency" marks the tests of threads and what they hand each other, "gui" those on an
# X server of their own, "e2e" those against real peers. SERIAL: ctest runs
# its tests while no other test runs (load tests that measure the time of answers), and
# their label ends in "-alone" (one label: the discovered tests' properties lose a list's
# separators). PROCESSORS: the cores one of its tests keeps busy (the program, its peers,
# an X server), so that `ctest -j N` starts no more than the machine holds; twice that,
# up to four, under ThreadSanitizer, which slows every process it checks several times over.
# RESOURCE_LOCK: what its tests share with others' and take one at a time.
function(qz_test name)
  cmake_parse_arguments(QT "SERIAL" "PROCESSORS;RESOURCE_LOCK" "SOURCES;SEPARATE;LIBS;LABELS" ${ARGN})
  if(NOT QT_SOURCES)
    file(GLOB QT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT QT_SOURCES)
    return()
  endif()
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code is optimised for debugging whatever the build: the code under test
  # is in the libraries, built as the preset says, and a test file's optimised build cost
  # half again as much processor time (most of the build).
  target_compile_options(${name} PRIVATE -Og)
  # Line tables are all a sanitizer's report or a failure's backtrace reads; the full
  # description of every local and template of a test file was a third of its compile.
  if(WEMBREL_TESTS_FULL_DEBUG_INFO)
    target_compile_options(${name} PRIVATE -g)
  else()
    target_compile_options(${name} PRIVATE -g1)
  endif()
  # Compiling a test binary's files a few to a unit halves the tests' build: each file
  # otherwise parses GoogleTest, GoogleMock and our headers and instantiates their templates
  # again, and the tests are two thirds of every build.
  if(WEMBREL_UNITY_TESTS)
    qz_unity(${name})
    if(QT_SEPARATE)
      set_source_files_properties(${QT_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  set(labels ${QT_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  set(serial FALSE)
  if(QT_SERIAL)
    set(serial TRUE)
    list(TRANSFORM labels APPEND -alone)
  endif()
  set(properties TIMEOUT 300 LABELS "${labels}" RUN_SERIAL ${serial})
  if(QT_PROCESSORS)
    set(processors ${QT_PROCESSORS})
    # Under ThreadSanitizer a program with its peers keeps about twice the cores busy,
    # but one with its X server no more than four (measured: one at a time, the machine
    # ran at a load of 1.5).
    if(WEMBREL_SANITIZE STREQUAL "thread")
      math(EXPR processors "${processors} * 2")
      if(processors GREATER 4)
        set(processors 4)
      endif()
    endif()
    list(APPEND properties PROCESSORS ${processors})
  endif()
  if(QT_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${QT_RESOURCE_LOCK})
  endif()
  # The checker's settings go with each test, so a plain `ctest` in the build folder runs
  # them as CI does (without the suppressions it stops on the desktop libraries' races).
  if(WEMBREL_SANITIZE STREQUAL "thread")
    list(APPEND properties ENVIRONMENT
         "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tools/tsan/suppressions.txt")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# qz_hot_code(TARGET [SOURCES files...]): the hot code (the codecs, the JPEG decoder, the
# INI reader, the SIP parser) is compiled with WEMBREL_HOT_FLAGS in the optimised builds,
# the whole target or only the SOURCES given (relative to the top folder; each then
# compiles on its own, outside the four-file units). The program and the benchmarks are
# both built so (the `bench` preset is the `release` preset with the benchmarks), so the
# figures measured are those of the code shipped. Debug and the checkers' builds keep
# their own level.
function(qz_hot_code target)
  cmake_parse_arguments(QH "" "" "SOURCES" ${ARGN})
  set(flags "$<$<NOT:$<CONFIG:Debug>>:${WEMBREL_HOT_FLAGS}>")
  if(QH_SOURCES)
    list(TRANSFORM QH_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
    set_property(SOURCE ${QH_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS "${flags}")
  else()
    target_compile_options(${target} PRIVATE "${flags}")
  endif()
endfunction()
