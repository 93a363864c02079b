# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(TORVEL_WERROR)
  add_compile_options(-Werror)
endif()

if(TORVEL_SANITIZE AND TORVEL_TSAN)
  message(FATAL_ERROR "TORVEL_SANITIZE and TORVEL_TSAN exclude each other")
endif()
if(TORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer does not model the fences Boost.Asio puts around each
  # handler; the handlers are ordered by the scheduler's mutex, which it does model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()
if(TORVEL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TORVEL_BUILD_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A shared library must resolve every symbol it uses: a class that another library
# calls and forgot its export macro fails here, not in a host.
set(TORVEL_NO_UNDEFINED "-Wl,--no-undefined")
if(TORVEL_SANITIZE OR TORVEL_TSAN OR TORVEL_BUILD_FUZZ)
  set(TORVEL_NO_UNDEFINED "")
endif()
