# Core sources compiled on their own in a unity build: their file-local names clash with those of
# a source before them in their folder's group.
set(_hvk_unity_alone
  bindings/python/PyHash.cpp
  bindings/python/PyObjectTagManager.cpp
  bindings/python/TypeDispatch.cpp
  core/memory/PageBufferPool.cpp
  core/storage/DRAM_IOStream.cpp
  object_model/class/FieldMaskOptions.cpp
  object_model/enum/EnumFactory.cpp
  object_model/object/o_py_dict.cpp
  object_model/object/o_set.cpp
  object_model/object/o_tuple.cpp
  object_model/object/o_tuple_item.cpp
  object_model/tags/TagIndex.cpp
)
list(TRANSFORM _hvk_unity_alone PREPEND ${CMAKE_SOURCE_DIR}/src/)
set_source_files_properties(${_hvk_unity_alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
