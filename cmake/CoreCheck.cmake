# Core targets are the socket-free parts of the tree: our protocol libraries' wire code and
# session state machines, base, and what the preview program renders with. The build holds
# them to it: a core target's sources, and every header of ours they include, may not
# include Asio or OpenSSL, and a core target links no target but other core ones.
# Both libraries' headers sit in /usr/include beside the C library's, so no include path
# can keep them out; the check reads the #include lines instead, when CMake configures and
# again before a core target compiles whenever one of the files it read has changed.
#
# In a CMakeLists.txt:  email_core(TARGET...)  marks targets as core;
# at the end of the top-level one:  email_check_core_targets().
# Run as a script (-P), it repeats one target's check at build time (see below).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(EMAIL_CORE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# Libraries a core target may link beside other core targets.
set(EMAIL_CORE_ALLOWED_LINKS Threads::Threads)

function(email_core)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY EMAIL_CORE TRUE)
    set_property(GLOBAL APPEND PROPERTY EMAIL_CORE_TARGETS ${target})
  endforeach()
endfunction()

# Follows the #include lines of `files` through our own headers (found beside the including
# file or under `roots`). Sets `out_faults` to one line per include of Asio or OpenSSL, with
# the chain of files that led to it, and `out_read` to every file read.
function(_email_core_scan files roots out_faults out_read)
  set(queue ${files})
  set(read)
  set(faults)
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST read OR NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND read ${file})
    string(MD5 key ${file})
    set(chain "${_email_core_via_${key}}${file}")
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(own_dir ${file} DIRECTORY)
    set(banned)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
      if(name MATCHES "^(asio|openssl)([./]|$)")
        list(APPEND banned ${name})
        continue()
      endif()
      foreach(dir IN LISTS own_dir roots)
        if(EXISTS ${dir}/${name} AND NOT IS_DIRECTORY ${dir}/${name})
          get_filename_component(found ${dir}/${name} ABSOLUTE)
          string(MD5 found_key ${found})
          if(NOT DEFINED _email_core_via_${found_key})
            set(_email_core_via_${found_key} "${chain} -> ")
          endif()
          list(APPEND queue ${found})
          break()
        endif()
      endforeach()
    endforeach()
    # One line per file: its chain and its first such include.
    list(LENGTH banned count)
    if(count GREATER 0)
      list(GET banned 0 first)
      set(more "")
      if(count GREATER 1)
        math(EXPR count "${count} - 1")
        set(more " and ${count} more")
      endif()
      list(APPEND faults "${chain} -> <${first}>${more}")
    endif()
  endwhile()
  string(REPLACE "${EMAIL_CORE_SOURCE_DIR}/" "" faults "${faults}")
  set(${out_faults} ${faults} PARENT_SCOPE)
  set(${out_read} ${read} PARENT_SCOPE)
endfunction()

function(_email_core_fail target faults)
  list(JOIN faults "\n  " lines)
  message(FATAL_ERROR "Core target ${target} reaches Asio or OpenSSL; move the include to its "
    "driver target or the code that needs it out of the core:\n  ${lines}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Build time: cmake -DTARGET=name -DFILES=list-file -DROOTS=dirs -DSOURCE_DIR=dir -DSTAMP=file -P
  file(STRINGS ${FILES} files)
  string(REPLACE "," ";" roots "${ROOTS}")
  set(EMAIL_CORE_SOURCE_DIR ${SOURCE_DIR})
  _email_core_scan("${files}" "${roots}" faults read)
  if(faults)
    _email_core_fail(${TARGET} "${faults}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

# Sets `out` to the sources of `target` that are our own files, as absolute paths: not a
# file generated into the build folder. The core and the layer checks read these.
function(_email_own_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
    string(FIND "${source}" "${PROJECT_SOURCE_DIR}/" in_tree)
    string(FIND "${source}" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_tree EQUAL 0 AND NOT in_build EQUAL 0)
      list(APPEND files ${source})
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(email_check_core_targets)
  set(EMAIL_CORE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(roots ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/internal)
  get_property(targets GLOBAL PROPERTY EMAIL_CORE_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET ${link} OR link IN_LIST EMAIL_CORE_ALLOWED_LINKS)
        continue()
      endif()
      get_target_property(core ${link} EMAIL_CORE)
      if(NOT core)
        message(FATAL_ERROR "Core target ${target} links ${link}, which is not a core target")
      endif()
    endforeach()

    _email_own_sources(${target} files)
    _email_core_scan("${files}" "${roots}" faults read)
    if(faults)
      _email_core_fail(${target} "${faults}")
    endif()

    # The same check before every build that follows a change to a file it read. A new
    # include is a change to a file already read, so the list needs no refresh.
    set(check_dir ${CMAKE_BINARY_DIR}/core_check)
    list(JOIN files "\n" file_lines)
    file(WRITE ${check_dir}/${target}.files "${file_lines}\n")
    list(JOIN roots "," root_list)
    add_custom_command(OUTPUT ${check_dir}/${target}.stamp
      COMMAND ${CMAKE_COMMAND} -DTARGET=${target} -DFILES=${check_dir}/${target}.files
              -DROOTS=${root_list} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DSTAMP=${check_dir}/${target}.stamp -P ${EMAIL_CORE_CHECK_SCRIPT}
      DEPENDS ${read} ${EMAIL_CORE_CHECK_SCRIPT}
      COMMENT "Checking that core target ${target} includes neither Asio nor OpenSSL"
      VERBATIM)
    add_custom_target(check_core_${target} DEPENDS ${check_dir}/${target}.stamp)
    add_dependencies(${target} check_core_${target})
  endforeach()
endfunction()
