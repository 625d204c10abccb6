# Ledger benchmarks; included from bench/CMakeLists.txt.
add_executable(mempool_bench ${CMAKE_CURRENT_LIST_DIR}/mempool_bench.cpp)
target_link_libraries(mempool_bench PRIVATE kavo_transactions benchmark::benchmark_main)
add_executable(block_store_bench ${CMAKE_CURRENT_LIST_DIR}/block_store_bench.cpp)
target_link_libraries(block_store_bench PRIVATE kavo_storage benchmark::benchmark_main)
add_executable(account_history_bench ${CMAKE_CURRENT_LIST_DIR}/account_history_bench.cpp)
target_link_libraries(account_history_bench PRIVATE kavo_storage benchmark::benchmark_main)
