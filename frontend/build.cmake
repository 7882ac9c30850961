# Runs `vite build` offline: cmake -DNODE=node -DSRC=frontend -DDIST=out [-DPELLORA_CONSOLE_URL=...]
#                                  -P build.cmake
set(VITE ${SRC}/node_modules/vite/bin/vite.js)
if(NOT NODE)
  message(FATAL_ERROR "frontend: node was not found. Install Debian's nodejs (scripts/install-deps.sh).")
endif()
if(NOT EXISTS ${VITE})
  message(FATAL_ERROR "frontend: ${VITE} is missing. Run scripts/install-deps.sh (it runs `npm ci` in frontend/).")
endif()
# The operator's outside pages (src/links.js); unset ones are left out of the page.
foreach(v PELLORA_CONSOLE_URL PELLORA_DEVICE_MANAGER_URL PELLORA_HELP_URL)
  set(ENV{${v}} "${${v}}")
endforeach()
execute_process(
  COMMAND ${NODE} ${VITE} build --logLevel warn --outDir ${DIST} --emptyOutDir
  WORKING_DIRECTORY ${SRC}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: `vite build` failed (exit ${rc}); see its messages above. "
                      "The web user interface was not rebuilt.")
endif()
