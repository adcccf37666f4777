# The video services beneath the console layer: the terminal backend, the
# in-memory screen for tests, and the code page 437 translation.
# Included from platform/CMakeLists.txt; paths are relative to this file.
add_library(platform_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_terminal.cc
  ${CMAKE_CURRENT_LIST_DIR}/cp437.cc
)
target_include_directories(platform_video PUBLIC ${PROJECT_SOURCE_DIR})

if(INSTALLER_TESTS)
  add_executable(platform_video_tests
    ${CMAKE_CURRENT_LIST_DIR}/video_test.cc
  )
  target_link_libraries(platform_video_tests PRIVATE platform_video GTest::gtest_main)
  gtest_discover_tests(platform_video_tests)
endif()
