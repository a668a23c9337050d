# Test sources compiled on their own in a unity build: their file-local names clash with those of
# a source before them in their folder's group, or (CollectorModelTest.cpp) its model steps go
# another way beside the sources before it.
set(_hvk_unity_alone
  bindings/python/PyHashTest.cpp
  core/collections/SGB_Tree/SGB_TreeIteratorTest.cpp
  core/collections/SGB_Tree/SGB_TreeTest.cpp
  core/collections/SGB_Tree/o_sgb_tree_nodeTest.cpp
  core/collections/b_index/bindex_iteratorTest.cpp
  core/collections/b_index/mb_indexTest.cpp
  core/collections/b_index/v_bindexInPlaceTest.cpp
  core/collections/full_text/FT_ANDNOTIteratorTest.cpp
  core/collections/intrusive_tree/v_sgtreeKindsTest.cpp
  core/collections/intrusive_tree/v_sgtreeTest.cpp
  core/collections/vector/VLimitedMatrixTest.cpp
  core/collections/vector/v_bvectorInPlaceTest.cpp
  core/crdt/StripeCacheTest.cpp
  core/memory/BitSpaceTest.cpp
  core/memory/MemspaceTest.cpp
  core/memory/PageMapTest.cpp
  core/memory/PrefixCacheTest.cpp
  core/memory/PrefixImplTest.cpp
  core/memory/PrefixViewImplTest.cpp
  core/memory/ResourceLockStressTest.cpp
  core/memory/SlabManagerTest.cpp
  core/serialization/listTest.cpp
  core/serialization/micro_arrayTest.cpp
  core/storage/DRAM_IOStreamTest.cpp
  core/storage/DiffIndexTest.cpp
  core/storage/MetaIOStreamTest.cpp
  core/storage/Page_IOTest.cpp
  core/storage/REL_IndexTest.cpp
  core/storage/SparseIndexTest.cpp
  object_model/class/ClassTest.cpp
  object_model/class/FieldIDMapperTest.cpp
  object_model/object/EmbeddedPyElementTest.cpp
  object_model/object/ImmutableRoundTripTest.cpp
  object_model/object/XValuesVectorTest.cpp
  object_model/object/o_tupleTest.cpp
  object_model/object/o_tuple_itemTest.cpp
  object_model/tags/ObjectIterableTest.cpp
  object_model/tags/ObjectTagManagerTest.cpp
  workspace/CollectorModelTest.cpp
)
list(TRANSFORM _hvk_unity_alone PREPEND ${CMAKE_SOURCE_DIR}/tests/cpp/)
set_source_files_properties(${_hvk_unity_alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
