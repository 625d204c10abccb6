# HTTP: request/response records, the router and the Beast server.
target_sources(kavo_platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_router.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
)

kavo_test(http_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/http_router_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/http_server_test.cpp
  LIBS kavo_platform
)
