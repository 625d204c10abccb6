# Durable file writes and path helpers.
add_library(kavo_files ${CMAKE_CURRENT_SOURCE_DIR}/files.cpp)
target_link_libraries(kavo_files PUBLIC kavo_base)
kavo_test(files_test SOURCES files_test.cpp LIBS kavo_files)
