# cmake -DSOURCE_DIR=<tree> -DCOMPONENTS=<a;b> -P check_docs_components.cmake
# The component list of docs/layout.md says each component links only those
# above it, so it must name exactly the components, in their checked order.

file(READ "${SOURCE_DIR}/docs/layout.md" doc)
string(FIND "${doc}" "\n## Components\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "docs/layout.md has no Components section")
endif()
string(SUBSTRING "${doc}" ${start} -1 section)
# the section ends at the next heading
string(REGEX REPLACE "^\n## Components\n(.*)" "\\1" section "${section}")
string(FIND "${section}" "\n## " next)
if(NOT next EQUAL -1)
  string(SUBSTRING "${section}" 0 ${next} section)
endif()
string(REGEX MATCHALL "\n- `[^`]+`" entries "${section}")
set(listed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n- `([^`]+)`$" "\\1" name "${entry}")
  list(APPEND listed "${name}")
endforeach()
if(NOT listed STREQUAL COMPONENTS)
  list(JOIN listed "\n  " shown)
  list(JOIN COMPONENTS "\n  " wanted)
  message(FATAL_ERROR "docs/layout.md lists its components as\n  ${shown}\n"
    "where cmake/components.cmake checks them in this order:\n  ${wanted}")
endif()
