# Durable file writes and path helpers.
target_sources(kavo_platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/files.cpp)
kavo_test(files_test SOURCES files_test.cpp LIBS kavo_platform)
