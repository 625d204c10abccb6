# HTTP: request/response records, the router and the Beast server.
add_library(kavo_http
  ${CMAKE_CURRENT_SOURCE_DIR}/http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_router.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_answer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_budget.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_request_parser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
)
target_link_libraries(kavo_http PUBLIC kavo_base Boost::url)
if(KAVO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which
  # Asio uses; with -Werror that warning would stop the build.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_session.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()

kavo_test(http_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/http_budget_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_request_parser_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_router_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_server_test.cpp
  LIBS kavo_http
)
