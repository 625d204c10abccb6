# HTTP: request/response records, the router and the Beast server.
target_sources(kavo_platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_router.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
)
if(KAVO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which
  # Asio uses; with -Werror that warning would stop the build.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()

kavo_test(http_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/http_router_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_server_test.cpp
  LIBS kavo_platform
)
