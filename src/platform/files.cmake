# files sources and tests (target_sources(kavo_platform PRIVATE ...), kavo_test(...))
