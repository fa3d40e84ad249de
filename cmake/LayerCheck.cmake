# The layers of the tree: which of our libraries (the targets defined under lib/ and
# internal/) may use which. A library uses another when it links it or includes one of its
# headers; the table below holds every such edge the design allows, and the build refuses
# any other, when CMake configures and again before the library compiles whenever one of
# the files the check read has changed.
#
# Each library's headers reach its users through an include root of its own: a folder in
# the build tree that holds only the library's folder (build/include_roots/smtp/smtp is
# lib/smtp), on the include path of the library and of the targets that link it. So
# "smtp/session.hpp" resolves only where smtp_core or smtp is linked, and no library puts
# all of lib/ or internal/ on its users' path.
#
# A header belongs to the library whose sources hold the .cpp (or the header itself) of
# that name; a header with no such file belongs to every library of its folder.
#
# At the end of the top-level CMakeLists.txt:  email_check_layers().
# Run as a script (-P), it repeats one library's include check at build time (see below).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(EMAIL_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# library: the libraries it may link and include from. Nothing in lib/ uses internal/.
set(EMAIL_LAYER_EDGES
  "base:"
  "metrics:"
  "lookup:"
  "io: base"
  "platform: base io"
  "json: base"
  "mail: base"
  "html: base"
  "http_core: base"
  "http: http_core base io"
  "smtp_core: base"
  "smtp: smtp_core base platform io lookup"
  "amqp_core: base"
  "amqp: amqp_core base platform io lookup"
  "dkim_core: base smtp_core"
  "dkim: dkim_core base smtp_core"
  "config: base mail smtp_core amqp_core"
  "observe: base metrics smtp_core"
  "observe_endpoint: observe config base http http_core"
  "models: base json"
  "templates: base html"
  "handlers_core: base models templates"
  "handlers: handlers_core base models templates email observe"
  "rabbitmq_core: amqp_core config base"
  "rabbitmq_channel: amqp amqp_core base io"
  "email_relays: rabbitmq_core config observe base"
  "email: email_relays rabbitmq_core config observe base mail smtp smtp_core dkim dkim_core html"
  "worker_core: rabbitmq_core observe base smtp_core"
  "worker: worker_core rabbitmq_core rabbitmq_channel amqp amqp_core email handlers models observe config base io"
  "rabbitmq: rabbitmq_core rabbitmq_channel worker amqp amqp_core email observe config base smtp io"
)

set(_email_layer_hint "(the table of layers is in cmake/LayerCheck.cmake)")

# Sets `out` to the libraries `target` may use, and `out_known` to whether it has a row.
function(_email_layer_allowed target out out_known)
  foreach(row IN LISTS EMAIL_LAYER_EDGES)
    if(row MATCHES "^([A-Za-z0-9_]+):(.*)$" AND CMAKE_MATCH_1 STREQUAL target)
      string(STRIP "${CMAKE_MATCH_2}" uses)
      separate_arguments(uses UNIX_COMMAND "${uses}")
      set(${out} ${uses} PARENT_SCOPE)
      set(${out_known} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
  set(${out_known} FALSE PARENT_SCOPE)
endfunction()

# `layers`: one line per library, "name|folder|stem,stem,...", the stems of its sources.
# Sets `out` to the libraries a file belongs to (none when its folder holds no library).
function(_email_layer_owners file layers out)
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(stem ${file} NAME_WE)
  set(in_dir)
  set(by_stem)
  foreach(line IN LISTS layers)
    string(REPLACE "|" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 folder)
    list(GET fields 2 stems)
    if(folder STREQUAL dir)
      list(APPEND in_dir ${name})
      string(REPLACE "," ";" stems "${stems}")
      if(stem IN_LIST stems)
        list(APPEND by_stem ${name})
      endif()
    endif()
  endforeach()
  if(by_stem)
    set(${out} ${by_stem} PARENT_SCOPE)
  else()
    set(${out} ${in_dir} PARENT_SCOPE)
  endif()
endfunction()

# Follows the #include lines of `target`'s files through its own headers (found beside the
# including file or under `roots`). Sets `out_faults` to one line per include of another
# library's header that the table does not allow, and `out_read` to every file read.
function(_email_layer_scan target files roots layers out_faults out_read)
  _email_layer_allowed(${target} allowed known)
  set(queue ${files})
  set(read)
  set(faults)
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST read OR NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND read ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(own_dir ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      foreach(dir IN LISTS own_dir roots)
        if(EXISTS ${dir}/${name} AND NOT IS_DIRECTORY ${dir}/${name})
          get_filename_component(found ${dir}/${name} ABSOLUTE)
          _email_layer_owners(${found} "${layers}" owners)
          if(NOT owners OR target IN_LIST owners)
            # Not a library's header, or one of the target's own: follow it.
            list(APPEND queue ${found})
          else()
            set(ok FALSE)
            foreach(owner IN LISTS owners)
              if(owner IN_LIST allowed)
                set(ok TRUE)
              endif()
            endforeach()
            if(NOT ok)
              list(JOIN owners " or " owner_names)
              file(RELATIVE_PATH shown ${EMAIL_LAYER_SOURCE_DIR} ${file})
              list(APPEND faults "${target} -> ${owner_names}: ${shown} includes \"${name}\"")
            endif()
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out_faults} ${faults} PARENT_SCOPE)
  set(${out_read} ${read} PARENT_SCOPE)
endfunction()

function(_email_layer_fail target faults)
  list(JOIN faults "\n  " lines)
  message(FATAL_ERROR "Library ${target} uses a library the layers do not let it use; "
    "remove the include, or add the edge to the table if the design allows it "
    "${_email_layer_hint}:\n  ${lines}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Build time: cmake -DTARGET=name -DFILES=list-file -DLAYERS=list-file -DROOTS=dirs
  #   -DSOURCE_DIR=dir -DSTAMP=file -P
  file(STRINGS ${FILES} files)
  file(STRINGS ${LAYERS} layers)
  string(REPLACE "," ";" roots "${ROOTS}")
  set(EMAIL_LAYER_SOURCE_DIR ${SOURCE_DIR})
  _email_layer_scan(${TARGET} "${files}" "${roots}" "${layers}" faults read)
  if(faults)
    _email_layer_fail(${TARGET} "${faults}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

function(email_check_layers)
  set(EMAIL_LAYER_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(roots ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/internal)
  set(check_dir ${CMAKE_BINARY_DIR}/layer_check)

  # Every library under lib/ and internal/, with its folder and the stems of its sources.
  set(libraries)
  set(layers)
  foreach(parent IN ITEMS lib internal)
    file(GLOB children LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${parent}/*)
    foreach(child IN LISTS children)
      if(NOT EXISTS ${child}/CMakeLists.txt)
        continue()
      endif()
      get_property(targets DIRECTORY ${child} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "_LIBRARY$")
          continue()
        endif()
        _email_layer_allowed(${target} uses known)
        if(NOT known)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${child})
          message(FATAL_ERROR "Library ${target} (${shown}) has no row in the table "
            "of layers; add one that names the libraries it uses ${_email_layer_hint}")
        endif()
        if(parent STREQUAL "lib")
          foreach(use IN LISTS uses)
            if(TARGET ${use})
              get_target_property(use_dir ${use} SOURCE_DIR)
              string(FIND "${use_dir}/" "${PROJECT_SOURCE_DIR}/internal/" in_internal)
              if(in_internal EQUAL 0)
                message(FATAL_ERROR "The table of layers lets ${target} in lib/ use ${use}, "
                  "of internal/; nothing in lib/ uses internal/ ${_email_layer_hint}")
              endif()
            endif()
          endforeach()
        endif()
        get_target_property(sources ${target} SOURCES)
        set(stems)
        foreach(source IN LISTS sources)
          get_filename_component(stem ${source} NAME_WE)
          list(APPEND stems ${stem})
        endforeach()
        list(JOIN stems "," stem_list)
        list(APPEND libraries ${target})
        list(APPEND layers "${target}|${child}|${stem_list}")
      endforeach()
    endforeach()
  endforeach()
  list(JOIN layers "\n" layer_lines)
  file(WRITE ${check_dir}/layers.txt.new "${layer_lines}\n")
  file(COPY_FILE ${check_dir}/layers.txt.new ${check_dir}/layers.txt ONLY_IF_DIFFERENT)
  file(REMOVE ${check_dir}/layers.txt.new)

  foreach(line IN LISTS layers)
    string(REPLACE "|" ";" fields "${line}")
    list(GET fields 0 target)
    list(GET fields 1 folder)
    _email_layer_allowed(${target} allowed known)

    # The library's include root: a folder that holds only the library's own folder.
    get_filename_component(folder_name ${folder} NAME)
    set(root ${CMAKE_BINARY_DIR}/include_roots/${folder_name})
    # Made afresh each time, so a build folder follows its source tree when that moves.
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder} ${root}/${folder_name} SYMBOLIC)
    foreach(property IN ITEMS INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${property})
      foreach(dir IN LISTS dirs)
        get_filename_component(dir "${dir}" ABSOLUTE)
        if(dir IN_LIST roots)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${dir})
          message(FATAL_ERROR "Library ${target} puts all of ${shown}/ on the include path; "
            "its own headers reach its users through its include root, so drop the "
            "target_include_directories line")
        endif()
      endforeach()
    endforeach()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)

    # Links: every library linked, publicly or not, is an edge of the table.
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST libraries AND NOT link IN_LIST allowed)
        message(FATAL_ERROR "Library ${target} links ${link}: the edge ${target} -> ${link} "
          "is not in the table of layers; remove the link, or add the edge if the design "
          "allows it ${_email_layer_hint}")
      endif()
    endforeach()

    # Includes: now, and again at build time after a change to a file the check read.
    _email_own_sources(${target} files)
    _email_layer_scan(${target} "${files}" "${roots}" "${layers}" faults read)
    if(faults)
      _email_layer_fail(${target} "${faults}")
    endif()
    list(JOIN files "\n" file_lines)
    file(WRITE ${check_dir}/${target}.files "${file_lines}\n")
    list(JOIN roots "," root_list)
    add_custom_command(OUTPUT ${check_dir}/${target}.stamp
      COMMAND ${CMAKE_COMMAND} -DTARGET=${target} -DFILES=${check_dir}/${target}.files
              -DLAYERS=${check_dir}/layers.txt -DROOTS=${root_list}
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${check_dir}/${target}.stamp
              -P ${EMAIL_LAYER_CHECK_SCRIPT}
      DEPENDS ${read} ${check_dir}/layers.txt ${EMAIL_LAYER_CHECK_SCRIPT}
      COMMENT "Checking the layers of library ${target}"
      VERBATIM)
    add_custom_target(check_layers_${target} DEPENDS ${check_dir}/${target}.stamp)
    add_dependencies(${target} check_layers_${target})
  endforeach()
endfunction()
