# The JSON codec: writer, reader and their tests.
add_library(kavo_json
  ${CMAKE_CURRENT_SOURCE_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reader.cpp
)
target_link_libraries(kavo_json PUBLIC kavo_base Boost::json)

kavo_test(json_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_writer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_reader_test.cpp
  LIBS kavo_json
)
