# Test sources compiled on their own in a unity build: their file-local names (and the names they
# bring in with `using namespace` at file scope) would reach the sources after them in their
# folder's group, or (CollectorModelTest.cpp) its model steps go another way beside the sources
# before it. A test source that keeps its names in a namespace of its own joins its group.
set(_hvk_unity_alone
  core/memory/PageMapTest.cpp
  core/memory/PrefixCacheTest.cpp
  core/memory/PrefixImplTest.cpp
  core/memory/PrefixViewImplTest.cpp
  core/memory/ResourceLockStressTest.cpp
  workspace/CollectorModelTest.cpp
)
list(TRANSFORM _hvk_unity_alone PREPEND ${CMAKE_SOURCE_DIR}/tests/cpp/)
set_source_files_properties(${_hvk_unity_alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
