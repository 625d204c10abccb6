# The JSON codec: writer, reader and their tests.
target_sources(kavo_platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reader.cpp
)

kavo_test(json_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_writer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_reader_test.cpp
  LIBS kavo_platform
)
