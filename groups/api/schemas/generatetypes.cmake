# Generates the message types of a service grouping from its schema at build
# time, into the build tree, rebuilt whenever the schema or the generator
# changes:
#   qvapi_generate_types(<target> <schema.xsd> <generated folder>)
# writes <generated folder>/groups/api/messages/<schema name>.h and .cpp and
# adds them to the target. Call it in the folder that creates the target:
# CMake attaches the rule only to targets of the same folder.
set(QV_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Python 3 that runs the type generator")

function(qvapi_generate_types target schema generated_dir)
  set(typegen ${PROJECT_SOURCE_DIR}/groups/api/generator/typegen.py)
  get_filename_component(name ${schema} NAME_WE)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${schema})
  set(header ${generated_dir}/groups/api/messages/${name}.h)
  set(source ${generated_dir}/groups/api/messages/${name}.cpp)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${QV_PYTHON3} ${typegen}
            --schema ${schema} --schema-name ${shown}
            --header ${header} --source ${source}
            --include groups/api/messages/${name}.h
    DEPENDS ${typegen} ${schema}
    COMMENT "Generating the ${name} message types"
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${source})
endfunction()

# The service groupings of the protocol layer.
foreach(grouping protocol metadata token permission)
  qvapi_generate_types(qvapi ${CMAKE_CURRENT_LIST_DIR}/${grouping}.xsd ${QVAPI_GENERATED_DIR})
endforeach()
