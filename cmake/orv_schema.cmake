# Compiles every .fbs under msg/ with the distribution's flatc into generated headers.
find_program(FLATC flatc REQUIRED)
find_package(flatbuffers CONFIG QUIET)
set(ORV_SCHEMA_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(GLOB ORV_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/msg/*.fbs)

function(orv_add_schema target)
  set(outputs "")
  foreach(schema IN LISTS ORV_SCHEMAS)
    get_filename_component(name ${schema} NAME_WE)
    set(out ${ORV_SCHEMA_INCLUDE_DIR}/msg/${name}_generated.h)
    # The test tables keep the camelCase field names the peers' tools know them by, so
    # flatc's naming-style warnings say nothing useful here.
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ORV_SCHEMA_INCLUDE_DIR}/msg
      COMMAND ${FLATC} --cpp --scoped-enums --no-warnings -o ${ORV_SCHEMA_INCLUDE_DIR}/msg ${schema}
      DEPENDS ${schema}
      COMMENT "flatc ${name}.fbs")
    list(APPEND outputs ${out})
  endforeach()
  if(outputs)
    add_custom_target(${target}_schema DEPENDS ${outputs})
    add_dependencies(${target} ${target}_schema)
  endif()
endfunction()
