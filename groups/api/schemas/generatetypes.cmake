# Generates the message types of a service grouping from its schema at build
# time, into the build tree, rebuilt whenever the schema or the generator
# changes:
#   qvapi_generate_types(<target> <schema.xsd> <generated folder>)
# writes <generated folder>/groups/api/messages/<schema name>.h and the
# definitions, and adds them to the target. Call it in the folder that
# creates the target: CMake attaches the rule only to targets of the same
# folder.
#
# The definitions go to one source per thirty types of the schema
# (<schema name>.cpp for a small schema, <schema name>_1.cpp,
# <schema name>_2.cpp, ... for a larger one), so that a large grouping
# compiles as several small translation units, in parallel.
set(QV_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Python 3 that runs the type generator")

function(qvapi_generate_types target schema generated_dir)
  set(typegen ${PROJECT_SOURCE_DIR}/groups/api/generator/typegen.py)
  get_filename_component(name ${schema} NAME_WE)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${schema})
  set(folder ${generated_dir}/groups/api/messages)
  set(header ${folder}/${name}.h)

  # The number of sources follows the schema's size; a changed schema
  # configures anew.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema})
  file(READ ${schema} text)
  string(REGEX MATCHALL "<xs:(complexType|simpleType)[ \t\r\n>]" types "${text}")
  list(LENGTH types count)
  math(EXPR parts "(${count} + 29) / 30")
  set(sources)
  set(arguments)
  if(parts LESS_EQUAL 1)
    set(sources ${folder}/${name}.cpp)
  else()
    foreach(part RANGE 1 ${parts})
      list(APPEND sources ${folder}/${name}_${part}.cpp)
    endforeach()
  endif()
  foreach(source IN LISTS sources)
    list(APPEND arguments --source ${source})
  endforeach()

  add_custom_command(
    OUTPUT ${header} ${sources}
    COMMAND ${QV_PYTHON3} ${typegen}
            --schema ${schema} --schema-name ${shown}
            --header ${header} ${arguments}
            --include groups/api/messages/${name}.h
    DEPENDS ${typegen} ${schema}
    COMMENT "Generating the ${name} message types"
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${sources})
endfunction()

# The service groupings of the protocol layer, the identification records
# that the message layer's prolog option 21 carries, and the leased-line
# configuration service's messages with its playlist document.
foreach(grouping protocol metadata token permission servicedefinition identificationoption
                 pellix playlist)
  qvapi_generate_types(qvapi ${CMAKE_CURRENT_LIST_DIR}/${grouping}.xsd ${QVAPI_GENERATED_DIR})
endforeach()
