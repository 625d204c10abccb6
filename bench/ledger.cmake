# Ledger benchmarks; included from bench/CMakeLists.txt.
add_executable(mempool_bench ${CMAKE_CURRENT_LIST_DIR}/mempool_bench.cpp)
target_link_libraries(mempool_bench PRIVATE kavo_transactions benchmark::benchmark_main)
