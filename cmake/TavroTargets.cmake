# Compiler settings shared by every target of the project, and a helper that
# declares one package (src/<name>/) as a static library.

if(TAVRO_SANITIZE)
  # No vptr check: the toolkit's libraries (JavaScriptCore) release their own
  # objects through the standard library's templates instantiated in our
  # program, whose check then sees objects without our type information.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TAVRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRO_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code builds warning-free; outside headers come in as system includes.
function(tavro_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Wnon-virtual-dtor -Werror
    # designated initializers leave defaulted members out on purpose
    -Wno-missing-field-initializers
    # GCC 12 reports false overlaps in std::string concatenation when optimising
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# tavro_package(<name> SOURCES <files...> DEPS <targets...>)
# Declares the library tavro_<name>; headers are included as "<name>/<file>.h".
function(tavro_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tavro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(tavro_${name} PUBLIC ${ARG_DEPS})
  tavro_warnings(tavro_${name})
endfunction()
