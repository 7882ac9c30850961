# The include allow-list: a target's sources and headers may include only its own folder, the
# folders of the tree's targets it links (directly or through them) and headers from outside the
# tree. Static libraries link whichever way round they are used, so only this keeps the layers'
# direction; each target's dependencies are written once, in its DEPS or target_link_libraries.
#
# vendral_check_includes() runs last in the top-level CMakeLists.txt: it writes every target of
# the tree with its folder, sources and linked targets to build/<preset>/includes.json and gives
# each target a step that runs scripts/check-includes.py before the target is built, again
# whenever one of its sources or headers changes. Fuzz targets not built in this configuration
# are still checked (vendral_fuzz records them).

# Debian's python3 before any other on the PATH: a version manager's shim costs more to start
# than the check takes, once for each of some two hundred targets.
find_program(VENDRAL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The sides' check runs at configure: a change to it configures again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/check-sides.py)

function(_vendral_collect_targets dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vendral_collect_targets(${sub} more)
    list(APPEND here ${more})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

# The tree's targets a target links, outside libraries left out. A generator expression counts
# for every target of the tree it names ($<BUILD_INTERFACE:x>, $<TARGET_FILE:x>, ...): the
# sides' check must see a link however it is spelt.
function(_vendral_linked_targets target out)
  set(linked "")
  get_target_property(type ${target} TYPE)
  set(props INTERFACE_LINK_LIBRARIES)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND props LINK_LIBRARIES)
  endif()
  foreach(prop IN LISTS props)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    set(names "")
    foreach(lib IN LISTS libs)
      if(lib MATCHES "\\$<")
        string(REGEX MATCHALL "[A-Za-z0-9_.+-]+" words "${lib}")
        list(APPEND names ${words})
      else()
        list(APPEND names ${lib})
      endif()
    endforeach()
    foreach(lib IN LISTS names)
      if(lib MATCHES "::" OR NOT TARGET ${lib})
        continue()
      endif()
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        list(APPEND linked ${lib})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES linked)
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

function(_vendral_json_list out)
  set(items "")
  foreach(x IN LISTS ARGN)
    list(APPEND items "\"${x}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# Appends one target's manifest entry to `entries` and its name to `checked`, in the caller's
# scope; `srcs` as the target lists them, `deps` the tree's targets it links.
macro(_vendral_add_entry name dir library test srcs deps)
  file(RELATIVE_PATH _rel_dir ${PROJECT_SOURCE_DIR} ${dir})
  set(_rel_srcs "")
  set(abs_srcs_${name} "")
  foreach(_s IN LISTS ${srcs})
    if(_s MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    # Generated sources (protobuf, embedded pages) live in the build folder: not ours to check.
    if(_rel MATCHES "^\\.\\." OR _abs MATCHES "^${PROJECT_BINARY_DIR}/" OR NOT EXISTS ${_abs})
      continue()
    endif()
    list(APPEND _rel_srcs ${_rel})
    list(APPEND abs_srcs_${name} ${_abs})
  endforeach()
  _vendral_json_list(_j_srcs ${_rel_srcs})
  _vendral_json_list(_j_deps ${${deps}})
  list(APPEND entries "{\"name\": \"${name}\", \"dir\": \"${_rel_dir}\", \"library\": ${library}, \"test\": ${test}, \"sources\": ${_j_srcs}, \"deps\": ${_j_deps}}")
  list(APPEND checked ${name})
  set(dir_${name} ${dir})
endmacro()

function(vendral_check_includes)
  set(script ${PROJECT_SOURCE_DIR}/scripts/check-includes.py)
  set(manifest ${PROJECT_BINARY_DIR}/includes.json)
  set(stamps ${PROJECT_BINARY_DIR}/includes)
  _vendral_collect_targets(${PROJECT_SOURCE_DIR} all)

  set(entries "")
  set(checked "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${dir})
    if(rel_dir MATCHES "^\\.\\.")
      continue()
    endif()
    set(srcs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(srcs ${t} SOURCES)
    endif()
    _vendral_linked_targets(${t} deps)
    set(library false)
    if(type MATCHES "LIBRARY$")
      set(library true)
    endif()
    get_target_property(is_test ${t} VENDRAL_TEST)
    set(test false)
    if(is_test)
      set(test true)
    endif()
    _vendral_add_entry(${t} ${dir} ${library} ${test} srcs deps)
  endforeach()

  # Fuzz targets this configuration does not build.
  get_property(fuzz_names GLOBAL PROPERTY VENDRAL_UNBUILT_FUZZ)
  foreach(f IN LISTS fuzz_names)
    get_property(fdir GLOBAL PROPERTY VENDRAL_FUZZ_${f}_DIR)
    get_property(fsrcs GLOBAL PROPERTY VENDRAL_FUZZ_${f}_SOURCES)
    get_property(fdeps GLOBAL PROPERTY VENDRAL_FUZZ_${f}_DEPS)
    set(tree_deps "")
    foreach(d IN LISTS fdeps)
      if(TARGET ${d} AND NOT d MATCHES "::")
        list(APPEND tree_deps ${d})
      endif()
    endforeach()
    _vendral_add_entry(${f} ${fdir} false true fsrcs tree_deps)
  endforeach()

  list(JOIN entries ",\n  " body)
  # The sides of the product (top-level CMakeLists.txt), for scripts/check-sides.py.
  set(side_folders "")
  foreach(pair IN LISTS VENDRAL_SIDE_FOLDERS)
    string(REPLACE ":" "\": \"" pair "${pair}")
    list(APPEND side_folders "\"${pair}\"")
  endforeach()
  list(JOIN side_folders ", " side_folders)
  set(side_links "")
  foreach(rule IN LISTS VENDRAL_SIDE_LINKS)
    string(REGEX MATCH "^[^:]*" side "${rule}")
    string(REGEX REPLACE "^[^:]*:" "" may "${rule}")
    string(REPLACE "," ";" may "${may}")
    _vendral_json_list(may_json ${may})
    list(APPEND side_links "\"${side}\": ${may_json}")
  endforeach()
  list(JOIN side_links ", " side_links)
  file(CONFIGURE OUTPUT ${manifest} CONTENT
       "{\"source_dir\": \"${PROJECT_SOURCE_DIR}\",\n \"sides\": {\"folders\": {${side_folders}}, \"links\": {${side_links}}},\n \"targets\": [\n  ${body}\n]}\n" @ONLY)

  # A target that links what its side may not fails here, before anything is built.
  execute_process(COMMAND ${VENDRAL_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-sides.py --manifest ${manifest}
    RESULT_VARIABLE sides_rc ERROR_VARIABLE sides_err)
  if(NOT sides_rc EQUAL 0)
    message(FATAL_ERROR "A target links across the product's sides (docs/packages.md):\n${sides_err}")
  endif()

  foreach(t IN LISTS checked)
    file(GLOB headers CONFIGURE_DEPENDS ${dir_${t}}/*.h)
    set(stamp ${stamps}/${t}.ok)
    # The depfile names every file the check read, the other packages' headers that the
    # target's sources reach among them: an edit to one of those is checked again here.
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stamps}
      COMMAND ${VENDRAL_PYTHON3} ${script} --manifest ${manifest} --target ${t} --stamp ${stamp}
              --depfile ${stamps}/${t}.d
      DEPENDS ${script} ${manifest} ${abs_srcs_${t}} ${headers}
      DEPFILE ${stamps}/${t}.d
      COMMENT "Checking the includes of ${t}"
      VERBATIM)
    if(TARGET ${t})
      add_custom_target(${t}_includes DEPENDS ${stamp})
      add_dependencies(${t} ${t}_includes)
    else()
      # An unbuilt fuzz target: checked with everything else.
      add_custom_target(${t}_includes ALL DEPENDS ${stamp})
    endif()
  endforeach()
endfunction()
