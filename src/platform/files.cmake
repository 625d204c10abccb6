# Durable file writes and path helpers.
add_library(kavo_files ${CMAKE_CURRENT_SOURCE_DIR}/files.cpp ${CMAKE_CURRENT_SOURCE_DIR}/file_system.cpp)
target_link_libraries(kavo_files PUBLIC kavo_base)
kavo_test(files_test SOURCES files_test.cpp LIBS kavo_files kavo_files_testing)

# The in-memory file system whose crash drops what was not synced; tests only.
add_library(kavo_files_testing ${CMAKE_CURRENT_SOURCE_DIR}/testing/memory_file_system.cpp)
target_link_libraries(kavo_files_testing PUBLIC kavo_files)
