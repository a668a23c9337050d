#!/usr/bin/env python3
"""Prints the summary table of a benchmark run: each operation beside its peer, both figures,
the ratio and the target. Reads the JSON files that halvek_bench writes with
--benchmark_out=FILE --benchmark_out_format=json and that bench/python writes in the same form;
rows whose benchmarks did not run are left out."""
import json
import sys

# (operation, peer, ours, theirs, target): ours and theirs name a benchmark, or a benchmark and
# one of its counters in nanoseconds; a target is a ratio ("x") or an upper bound on ours ("ns").
# A row may end with the unit of its figures when they are not nanoseconds ("B": bytes).
SGTREE = "BM_SgTree{}/{}/iterations:1/manual_time"
BINDEX = "BM_BIndex{}/100000/iterations:1/manual_time"
BVECTOR_GET = "BM_BVectorRandomGet/iterations:10/manual_time"
BVECTOR_WALK = "BM_BVectorIterate/iterations:20/manual_time"
POOL = "BM_StringPool{}/iterations:{}/manual_time"
TAG_LOOKUP = "BM_TagLookup/iterations:20/manual_time"
TAG_FLUSH = "BM_TagInOneFlush/iterations:3/manual_time"
COMMIT = "BM_DurableCommit/%d/iterations:1/manual_time"
# the systems of the durable-commit benchmark: counter prefix and name
COMMIT_SYSTEMS = [("halvek", "halvek"), ("sqlite_wal", "sqlite3 WAL, synchronous=FULL"),
                  ("sqlite_rollback", "sqlite3 rollback journal, synchronous=FULL"),
                  ("lmdb", "LMDB, synced commit")]
RANGE_TREE = "BM_RangeTree{}/iterations:{}/manual_time"
INDEX_ADD = "BM_IndexAddFlush/iterations:1/manual_time"
ALLOC = "BM_AllocatorStack/iterations:3/manual_time"
ALLOC_BYTES = "BM_AllocatorStackBytesPerObject/iterations:1/manual_time"
VISIBILITY = "BM_ReaderVisibility/iterations:1/manual_time"
FIELD_MASK = "BM_FieldMask{}/iterations:200/manual_time"
OBJECT_LOOKUP = "BM_ObjectMemberLookup/iterations:2000/manual_time"
OBJECT_WRITE = "BM_ObjectRecordWrite/iterations:2000/manual_time"
INITIALIZER_SET = "BM_InitializerSetAndSplit/iterations:2000/manual_time"
INITIALIZER_POOL = "BM_InitializerPoolAddClose/iterations:20000/manual_time"
TOUCH_HIT = "BM_TouchHit/iterations:2000/manual_time"
TOUCH_FIRST = "BM_TouchFirst/iterations:2000/manual_time"
OBJECT_CREATE = "BM_ObjectCreatePostInit/iterations:500/manual_time"
OBJECT_READ = "BM_ObjectHotRead/iterations:2000/manual_time"
OBJECT_SET = "BM_ObjectInPlaceWrite/iterations:2000/manual_time"
OBJECT_NEW_MEMBERS = "BM_ObjectNewMembers/iterations:200/manual_time"
CLASS = "BM_Class{}/iterations:10/manual_time"
LIST = "BM_List{}/iterations:{}/manual_time"
CLASS_FACTORY = "BM_ClassFactory{}/iterations:200/manual_time"
QUERY_SIZE = "BM_QueryGetSize/iterations:5/manual_time"
QUERY_ITERATOR = "BM_ObjectIteratorCached/iterations:10/manual_time"
QUERY_READ_BACK = "BM_QueryReadBack/iterations:10/manual_time"
PREDICATE_HIT = "BM_PredicateCacheHit/iterations:20/manual_time"
PREDICATE_REBUILD = "BM_PredicateCacheRebuild/iterations:20/manual_time"
JOIN = "BM_JoinTwoDimensions/iterations:1/manual_time"
MOD_CANDIDATES = "BM_ModCandidatesVsIntersection/iterations:5/manual_time"
EMBEDDED = "BM_Embedded{}/iterations:2000/manual_time"
PY_TUPLE = "BM_EmbeddedPyTupleWrite/%d/iterations:200/manual_time"
IMMUTABLE_RECORD = "BM_EmbeddedImmutableRecordWrite/iterations:200/manual_time"
INTERN_HASH = "BM_InternHash/iterations:2000/manual_time"
IMMUTABLE = "BM_Immutable{}/iterations:{}/manual_time"
UNLOAD_HIT = "BM_UnloadCacheHit/iterations:50/manual_time"
UNLOAD_MISS = "BM_UnloadMiss/iterations:20/manual_time"
TAG_INDEX_ADD = "BM_TagIndexAddTags/{}/iterations:2/manual_time"
TAG_INDEX_CANCEL = "BM_TagIndexCancelledChange/iterations:20/manual_time"
TAG_MANAGER_QUERY = "BM_TagManagerQueryTarget/iterations:3/manual_time"
HASHED = "BM_Hashed{}Strings/{}/{}/iterations:3/manual_time"
FIND = "BM_{}/iterations:{}/manual_time"
# the find rows: operation, benchmark, iterations, peer, its counter prefix, target
HASH = "BM_Hash{}/kind:{}/iterations:2000/manual_time"
HASH_KINDS = ["a short str", "a tuple of three ints", "a date"]
FIND_ROWS = [("len(find(a, b))", "FindTwoTagsVsIntersection", 20, "std::set_intersection of two sorted vectors",
              "set_intersection", 10.0),
             ("len(find(a, b))", "FindTwoTags", 20, "sqlite3 INTERSECT", "sqlite3", 0.5),
             ("len(find(5 tags))", "FindFiveTags", 20, "sqlite3 INTERSECT", "sqlite3", 1.0),
             ("len(find([10 tags]))", "FindAnyOfTenTags", 10, "sqlite3 UNION", "sqlite3", 1.0),
             ("len(find(a, no(b)))", "FindTagWithoutTag", 20, "sqlite3 EXCEPT", "sqlite3", 1.0),
             ("split_by 10 tags, exclusive", "SplitByTenTags", 10, "sqlite3 GROUP BY object", "sqlite3", 1.0)]
CONTENT_INDEX = "BM_ContentIndexLookup{}/iterations:200/manual_time"


def hashed_rows(kind, peer, keys):
    """Per-item rows of a hashed collection of str keys beside Python's own; with 24 keys per
    hash (colliding) reported without a target."""
    rows = []
    for op, target in [("insert", 15.0), ("hit", 15.0), ("miss", 5.0), ("iterate", 5.0)]:
        for colliding in (0, 1):
            name = HASHED.format(kind, keys, colliding)
            label = "%s %s per item, %s str keys%s" % (kind.lower(), op, "{:,}".format(keys),
                                                     ", 24 per hash" if colliding else "")
            rows.append((label, peer, (name, op + "_ns_per_op"), (name, "py_" + op + "_ns_per_op"),
                         None if colliding else (target, "x")))
    return rows


def sgtree_row(work, keys, target):
    name = SGTREE.format(work.capitalize(), keys)
    return ("v_sgtree %s, 10^%d u64 keys" % (work, len(str(keys)) - 1), "std::set " + work,
            (name, "tree_ns_per_key"), (name, "std_set_ns_per_key"), (target, "x"))


def commit_rows(blobs, targets):
    name = COMMIT % blobs
    return [("durable commit, %d blob%s of 4 KiB" % (blobs, "s" if blobs > 1 else ""), peer,
             (name, "halvek_ns"), (name, prefix + "_ns"), targets.get(prefix))
            for prefix, peer in COMMIT_SYSTEMS[1:]]


ROWS = [sgtree_row(work, keys, target)
        for work, keys, target in [("find", 100000, 2.0), ("find", 1000000, 2.0), ("insert", 100000, 3.0),
                                   ("erase", 100000, 3.0), ("insert", 1000000, 3.0), ("erase", 1000000, 3.0)]
] + [
    ("b-index find hit, 10^5 u64 keys", "std::multimap find",
     (BINDEX.format("FindHit"), "bindex_ns_per_key"), (BINDEX.format("FindHit"), "multimap_ns_per_key"), (2.0, "x")),
    ("b-index find miss, 10^5 u64 keys", "std::multimap find",
     (BINDEX.format("FindMiss"), "bindex_ns_per_key"), (BINDEX.format("FindMiss"), "multimap_ns_per_key"), (2.0, "x")),
    ("v_bvector getItem, cold random, 10^6", "std::vector []",
     (BVECTOR_GET, "ns_per_op"), (BVECTOR_GET, "std_vector_ns_per_op"), (5.0, "x")),
    ("v_bvector walk by iterator, 10^6", "std::vector walk",
     (BVECTOR_WALK, "ns_per_op"), (BVECTOR_WALK, "std_vector_ns_per_op"), (2.0, "x")),
    ("string pool get, 10^5 texts", "std::unordered_map find",
     (POOL.format("Get", 20), "pool_ns_per_op"), (POOL.format("Get", 20), "unordered_map_ns_per_op"), (4.0, "x")),
    ("string pool add, 10^5 texts", "std::unordered_map emplace",
     (POOL.format("Add", 2), "pool_ns_per_op"), (POOL.format("Add", 2), "unordered_map_ns_per_op"), (3.0, "x")),
    ("one node visit inside a find, 10^5", "Prefix::mapRange cache hit",
     (SGTREE.format("Find", 100000), "ns_per_hop"), ("BM_PrefixMapRangeCacheHit", None), None),
    ("Prefix::mapRange, cache hit", "std::map lookup + weak lock",
     ("BM_PrefixMapRangeCacheHit", None), ("BM_StdMapPageStateLookup", None), (15.0, "ns")),
    ("v_ptr read over 65536 mapped handles", "raw pointers",
     ("BM_MappedHandleReadMany", None), ("BM_RawPointerReadMany", None), None),
    ("object cache hit", "std::unordered_map hit", ("cacheHit", None), ("mapHit", None), (1.5, "x")),
    ("content index lookup, 10^5 hashes of one address", "unordered_multimap<u64, u64> equal_range",
     (CONTENT_INDEX.format("Unique"), "ns_per_op"), (CONTENT_INDEX.format("Unique"), "unordered_multimap_ns_per_op"),
     None),
    ("content index lookup, 12500 hashes of 8 addresses, the 8th matching", "unordered_multimap<u64, u64> walk",
     (CONTENT_INDEX.format("Shared"), "ns_per_op"), (CONTENT_INDEX.format("Shared"), "unordered_multimap_ns_per_op"),
     None),
    ("tag lookup: open a list of 100, walk it", "unordered_map find + vector walk",
     (TAG_LOOKUP, "ns_per_op"), (TAG_LOOKUP, "unordered_map_ns_per_op"), (5.0, "x")),
    ("tagging 10^5 objects x 10 tags, one flush", "unordered_map of vectors",
     (TAG_FLUSH, "ns_per_op"), (TAG_FLUSH, "unordered_map_ns_per_op"), (10.0, "x")),
] + [
    ("tag index: 10^5 objects x 10 string tags of %s, addTags + one flush" % of,
     "sqlite3 rows, index on (tag, object), one transaction",
     (TAG_INDEX_ADD.format(tags), "ns_per_op"), (TAG_INDEX_ADD.format(tags), "sqlite3_ns_per_op"), (1.0, "x"))
    for tags, of in [(100, "10^2"), (10000, "10^4")]
] + [
    ("tag index: cancelled add + remove (an object as the tag)", "std::unordered_map insert + erase",
     (TAG_INDEX_CANCEL, "ns_per_op"), (TAG_INDEX_CANCEL, "unordered_map_ns_per_op"), (3.0, "x")),
    ("tag manager: a new tag on every result of a 10^5-object query target, one flush",
     "sqlite3 INSERT ... SELECT, index on (tag, object), one transaction",
     (TAG_MANAGER_QUERY, "ns_per_op"), (TAG_MANAGER_QUERY, "sqlite3_ns_per_op"), (2.0, "x")),
    ("LangCache hit, 1024 objects", "std::unordered_map<u64, PyObject*> find",
     ("BM_LangCacheHit", None), ("BM_MapOfPyObjectsHit", None), (2.0, "x")),
    ("LangCache add evicting, 1024 objects", "std::unordered_map erase + insert",
     ("BM_LangCacheAddEvicting", None), ("BM_MapOfPyObjectsAddEvicting", None), (3.0, "x")),
    ("allocate + free 16-256 B, slot + meta stack", "best-fit std::map free list",
     (ALLOC, "ns_per_step"), (ALLOC, "map_best_fit_ns_per_step"), (1.0, "x")),
    ("allocate + free 16-256 B, slot + meta stack", "malloc/free",
     (ALLOC, "ns_per_step"), (ALLOC, "malloc_ns_per_step"), (800, "ns")),
    ("bytes per 64-byte object, slot + meta stack", "malloc",
     (ALLOC_BYTES, "bytes_per_object"), (ALLOC_BYTES, "malloc_bytes_per_object"), (1.0, "x"), "B"),
    ("ResourceManager::select, 6 types", "unordered_map<type_index, void*>::find",
     ("BM_ResourceSelect/manual_time", "ns_per_op"), ("BM_ResourceSelect/manual_time", "unordered_map_ns_per_op"),
     (3.0, "x")),
    ("progressive_mutex unique lock, 1 thread", "std::shared_mutex",
     ("BM_ProgressiveUniqueHold/threads:1", None), ("BM_StdSharedMutexUniqueHold/threads:1", None), (1.3, "x")),
    ("progressive_mutex unique lock, 4 threads", "std::shared_mutex",
     ("BM_ProgressiveUniqueHold/threads:4", None), ("BM_StdSharedMutexUniqueHold/threads:4", None), (1.3, "x")),
    ("module function through the entry frame, from Python", "time.monotonic_ns from Python",
     ("BM_FrameCallFromPython", "ns_per_call"), ("BM_MonotonicNsFromPython", "ns_per_call"), (2.0, "x")),
    ("lockPyApi + release, uncontended", "std::mutex lock + unlock",
     ("BM_LockPyApi", None), ("BM_StdMutexLock", None), (3.0, "x")),
    ("getTypeId of an int and a str", "unordered_map<PyTypeObject*, u16>::find",
     ("BM_GetTypeId", None), ("BM_TypeMapFind", None), (1.5, "x")),
    ("getFullyQualifiedName + getFunctionFromFullyQualifiedName of os.path.join", "pickle.dumps + pickle.loads of it",
     ("BM_QualifiedNameRoundTrip", None), ("BM_PickleFunctionRoundTrip", None), (1.0, "x")),
    ("object id toBase32 + tryFromBase32", "base32_encode + base32_decode of its bytes",
     ("BM_ObjectIdTextRoundTrip", None), ("BM_Base32BytesRoundTrip", None), (1.5, "x")),
    ("FieldMask getMask, random offsets of 4096", "v_bvector<uint8_t> getItem of the byte",
     (FIELD_MASK.format("Get"), "ns_per_op"), (FIELD_MASK.format("Get"), "bvector_ns_per_op"), (1.2, "x")),
    ("FieldMask getMask, random offsets of 4096", "std::vector<uint8_t> nibble read",
     (FIELD_MASK.format("Get"), "ns_per_op"), (FIELD_MASK.format("Get"), "std_vector_ns_per_op"), None),
    ("FieldMask setMask, random offsets of 4096", "v_bvector<uint8_t> setItem of the byte",
     (FIELD_MASK.format("Set"), "ns_per_op"), (FIELD_MASK.format("Set"), "bvector_ns_per_op"), (1.2, "x")),
    ("FieldMask setMask, random offsets of 4096", "std::vector<uint8_t> nibble write",
     (FIELD_MASK.format("Set"), "ns_per_op"), (FIELD_MASK.format("Set"), "std_vector_ns_per_op"), None),
    ("class factory tryGetOrCreateType hit, 1000 classes", "unordered_map<PyTypeObject*, shared_ptr>::find",
     (CLASS_FACTORY.format("TypeHit"), "ns_per_op"), (CLASS_FACTORY.format("TypeHit"), "unordered_map_ns_per_op"),
     (1.5, "x")),
    ("class factory tryGetOrCreateType hit, 1000 classes", "the same find + shared_ptr copy",
     (CLASS_FACTORY.format("TypeHitShared"), "ns_per_op"),
     (CLASS_FACTORY.format("TypeHitShared"), "unordered_map_shared_ns_per_op"), None),
    ("class by name variant in the name map, 1000 classes", "std::map<std::string, u64>::find",
     (CLASS_FACTORY.format("NameFind"), "ns_per_op"), (CLASS_FACTORY.format("NameFind"), "std_map_ns_per_op"),
     (4.0, "x")),
] + [
    ("range tree: 10^6 builder inserts, one flush", "v_bindex bulkInsert",
     (RANGE_TREE.format("Insert", 1), "ns_per_op"), (RANGE_TREE.format("Insert", 1), "bindex_ns_per_op"), (1.5, "x")),
    ("range tree: 10^6 builder inserts, one flush", "std::multiset inserts",
     (RANGE_TREE.format("Insert", 1), "ns_per_op"), (RANGE_TREE.format("Insert", 1), "multiset_ns_per_op"),
     (2.0, "x")),
    ("index: 10^6 add(int, obj), one flush", "v_bindex bulkInsert",
     (INDEX_ADD, "ns_per_op"), (INDEX_ADD, "bindex_ns_per_op"), (1.5, "x")),
    ("index: 10^6 add(int, obj), one flush", "std::multiset inserts",
     (INDEX_ADD, "ns_per_op"), (INDEX_ADD, "multiset_ns_per_op"), (2.0, "x")),
    ("range(k, k + 10) over 10^6 keys, first item", "std::multiset lower bound",
     (RANGE_TREE.format("RangeFirst", 3), "ns_per_op"), (RANGE_TREE.format("RangeFirst", 3), "multiset_ns_per_op"),
     (4.0, "x")),
    ("range(k, k + 10) over 10^6 keys, whole range", "std::multiset lower bound and walk",
     (RANGE_TREE.format("RangeWhole", 3), "ns_per_op"), (RANGE_TREE.format("RangeWhole", 3), "multiset_ns_per_op"),
     (4.0, "x")),
    ("sort of 10^5 tagged objects by a range tree", "std::sort of their pairs",
     (RANGE_TREE.format("SortFiltered", 3), "ns_per_op"), (RANGE_TREE.format("SortFiltered", 3), "std_sort_ns_per_op"),
     (3.0, "x")),
    ("range FT iterator AND a tag of 10^3 objects", "std::set_intersection",
     (RANGE_TREE.format("JoinTags", 20), "ns_per_op"), (RANGE_TREE.format("JoinTags", 20), "set_intersection_ns_per_op"),
     (8.0, "x")),
] + [
    ("getDiffs, " + kind, "SSE2 comparison", ("BM_GetDiffs" + name, None), ("BM_VectorDiffs" + name, None),
     (1.2, "x"))
    for kind, name in [("unchanged page", "Unchanged"), ("few changes", "Few"), ("many runs", "Many"),
                       ("dense page", "Dense"), ("few changes, dirty ranges", "FewDirty"),
                       ("many runs, dirty ranges", "ManyDirty"), ("zero base", "ZeroBase")]
] + [
    ("fixture commit of one changed page", "bare Memspace::commit",
     ("BM_FixtureCommitOnePage/iterations:40/manual_time", "ns_per_op"),
     ("BM_FixtureCommitOnePage/iterations:40/manual_time", "memspace_ns_per_op"), (1.2, "x")),
    ("open of an existing prefix", "storage + prefix + meta allocator",
     ("BM_WorkspaceOpen/iterations:1000/manual_time", "ns_per_op"),
     ("BM_WorkspaceOpen/iterations:1000/manual_time", "storage_ns_per_op"), (1.5, "x")),
    ("open of a prefix through a view at a past state", "read-only open by the workspace",
     ("BM_WorkspaceViewOpen/iterations:1000/manual_time", "ns_per_op"),
     ("BM_WorkspaceViewOpen/iterations:1000/manual_time", "workspace_ns_per_op"), (1.5, "x")),
    ("GC0 addImpl + tryRemove, 10^5 instances", "std::unordered_map insert + erase",
     ("BM_GC0AddRemove/iterations:20/manual_time", "ns_per_op"),
     ("BM_GC0AddRemove/iterations:20/manual_time", "unordered_map_ns_per_op"), (2.0, "x")),
    ("GC0 commitAllOf, 10^5 handles", "loop over the handles' commits",
     ("BM_GC0CommitAllOf/iterations:10/manual_time", "ns_per_op"),
     ("BM_GC0CommitAllOf/iterations:10/manual_time", "loop_ns_per_op"), (1.5, "x")),
    ("class findField hit, 100 members", "std::unordered_map<std::string> find",
     (CLASS.format("FindField"), "ns_per_op"), (CLASS.format("FindField"), "unordered_map_ns_per_op"), (2.0, "x")),
    ("class getMember(FieldID), 100 members", "std::vector lookup",
     (CLASS.format("GetMember"), "ns_per_op"), (CLASS.format("GetMember"), "std_vector_ns_per_op"), (3.0, "x")),
    ("schema add/remove, 10^6 over 100 members, then flush", "std::unordered_map counters",
     ("BM_SchemaAddRemove/iterations:5/manual_time", "ns_per_op"),
     ("BM_SchemaAddRemove/iterations:5/manual_time", "unordered_map_ns_per_op"), (3.0, "x")),
    ("GC0 collect, 10^5 listed records", "Memspace::free of as many records",
     ("BM_GC0Collect/iterations:3/manual_time", "ns_per_op"),
     ("BM_GC0Collect/iterations:3/manual_time", "free_ns_per_op"), (2.0, "x")),
    ("atomic begin + one change + cancel", "Memspace begin + change + cancel",
     ("BM_AtomicBeginCancel/iterations:20000/manual_time", "ns_per_op"),
     ("BM_AtomicBeginCancel/iterations:20000/manual_time", "memspace_ns_per_op"), (2.0, "x")),
    ("CityHash64 of names of 8-64 bytes", "murmurhash64A of the same names",
     ("BM_CityHash64Names", None), ("BM_Murmurhash64ANames", None), (1.2, "x")),
    ("enum getLangValue hit, 16 x 16 values", "Python dict lookup of a str",
     ("BM_EnumGetLangValueHit", None), ("BM_PyDictLookupStr", None), (2.0, "x")),
    ("EnumFactory tryGetOrCreateEnum hit, 16 enums", "std::unordered_map<std::string, shared_ptr>::find",
     ("BM_EnumTryGetOrCreateHit", None), ("BM_UnorderedMapFindEnumKey", None), (2.0, "x")),
    ("createMember + unloadMember of an int", "PyLong_AsLongLong + PyLong_FromLongLong",
     ("BM_MemberIntRoundTrip", None), ("BM_PyLongRoundTrip", None), (3.0, "x")),
    ("createMember + unloadMember of a 20-character str", "o_base_string record + PyUnicode_FromStringAndSize",
     ("BM_MemberStringRoundTrip", None), ("BM_BaseStringRecordRoundTrip", None), (1.5, "x")),
    ("list of 10^6 ints: append", "Python list append",
     (LIST.format("Append", 3), "ns_per_op"), (LIST.format("Append", 3), "pylist_ns_per_op"), (10.0, "x")),
    ("list of 10^6 ints: iteration, per item", "Python list iteration",
     (LIST.format("Iterate", 5), "ns_per_op"), (LIST.format("Iterate", 5), "pylist_ns_per_op"), (5.0, "x")),
    ("list of 10^6 ints: random getItem", "Python list PySequence_GetItem",
     (LIST.format("RandomGet", 5), "ns_per_op"), (LIST.format("RandomGet", 5), "pylist_ns_per_op"), (10.0, "x")),
    ("FixtureLock", "std::shared_mutex shared lock", ("BM_FixtureLock/iterations:20/manual_time", "ns_per_op"),
     ("BM_FixtureLock/iterations:20/manual_time", "shared_mutex_ns_per_op"), (2.0, "x")),
    ("member lookup, mapped record of 20 members", "std::lower_bound over 12-byte entries",
     (OBJECT_LOOKUP, "ns_per_op"), (OBJECT_LOOKUP, "lower_bound_ns_per_op"), (2.0, "x")),
    ("member lookup, mapped record of 20 members", "C++ struct field read",
     (OBJECT_LOOKUP, "ns_per_op"), (OBJECT_LOOKUP, "struct_field_ns_per_op"), None),
    ("measure + write of an o_object with 20 members", "Python struct.pack of 20 (u8, u64)",
     (OBJECT_WRITE, "ns_per_op"), (OBJECT_WRITE, "struct_pack_ns_per_op"), (1.0, "x")),
    ("measure + write of an o_object with 20 members", "memcpy of its bytes",
     (OBJECT_WRITE, "ns_per_op"), (OBJECT_WRITE, "memcpy_ns_per_op"), None),
    ("20 pending sets + getData, pooled initializer", "std::vector of 20 pairs, push + sort",
     (INITIALIZER_SET, "ns_per_op"), (INITIALIZER_SET, "vector_sort_ns_per_op"), (2.0, "x")),
    ("initializer pool addInitializerFor + closeAt", "std::vector push_back + pop_back",
     (INITIALIZER_POOL, "ns_per_op"), (INITIALIZER_POOL, "vector_push_pop_ns_per_op"), (3.0, "x")),
    ("query getSize, one list of 10^6 objects", "std::vector walk",
     (QUERY_SIZE, "ns_per_op"), (QUERY_SIZE, "vector_ns_per_op"), (15.0, "x")),
    ("ObjectIterator over 10^5 cached objects", "Python list iteration",
     (QUERY_ITERATOR, "ns_per_op"), (QUERY_ITERATOR, "pylist_ns_per_op"), (10.0, "x")),
    ("query of 20 nodes, serialise + read back", "building the same tree",
     (QUERY_READ_BACK, "ns_per_op"), (QUERY_READ_BACK, "build_ns_per_op"), (2.0, "x")),
    ("predicate cache hit, 1024 predicates", "std::unordered_map<PyObject*, ...>::find under a std::shared_mutex",
     (PREDICATE_HIT, "ns_per_op"), (PREDICATE_HIT, "shared_map_ns_per_op"), (3.0, "x")),
    ("predicate cache rebuild after a state change", "ObjectIterable::deserialize alone",
     (PREDICATE_REBUILD, "ns_per_op"), (PREDICATE_REBUILD, "deserialize_ns_per_op"), (1.2, "x")),
    ("join, 10^3 tag sources over two dimensions of 10^5, counted and iterated",
     "sqlite3 self-join through its (tag, object) index",
     (JOIN, "ns_per_op"), (JOIN, "sqlite3_ns_per_op"), (1.0, "x")),
    ("selectModCandidates, 10^6 objects, 1% of their pages changed", "std::set_intersection of the sorted keys",
     (MOD_CANDIDATES, "ns_per_op"), (MOD_CANDIDATES, "set_intersection_ns_per_op"), (10.0, "x")),
    ("touch, record modified and inside one page", "plain flag test",
     (TOUCH_HIT, "ns_per_op"), (TOUCH_HIT, "flag_test_ns_per_op"), None),
    ("first touch, record modified and spanning pages", "MemLock::modify of one byte",
     (TOUCH_FIRST, "ns_per_op"), (TOUCH_FIRST, "mem_lock_modify_ns_per_op"), (1.5, "x")),
    ("create + postInit of an object with 10 int members", "bare initUnique of the same record",
     (OBJECT_CREATE, "ns_per_op"), (OBJECT_CREATE, "init_unique_ns_per_op"), (2.0, "x")),
    ("tryGet of an int member of a stored object", "PyObject_GetAttr of a plain instance",
     (OBJECT_READ, "ns_per_op"), (OBJECT_READ, "get_attr_ns_per_op"), (2.0, "x")),
    ("in-place write of an int member of a stored object", "PyObject_SetAttr of a plain instance",
     (OBJECT_SET, "ns_per_op"), (OBJECT_SET, "set_attr_ns_per_op"), (3.0, "x")),
    ("200 new members of one stored object, key-value index forms 1 to 6", "std::map<u32, XValue> inserts",
     (OBJECT_NEW_MEMBERS, "ns_per_op"), (OBJECT_NEW_MEMBERS, "std_map_ns_per_op"), (15.0, "x")),
    ("embedded set contains, 1000 ints", "std::unordered_set<int64_t>::find",
     (EMBEDDED.format("SetContains"), "ns_per_op"), (EMBEDDED.format("SetContains"), "unordered_set_ns_per_op"),
     (3.0, "x")),
    ("embedded dict get, 1000 short str keys", "std::unordered_map<std::string_view, int64_t>::find",
     (EMBEDDED.format("DictGet"), "ns_per_op"), (EMBEDDED.format("DictGet"), "unordered_map_ns_per_op"),
     (3.0, "x")),
    ("o_py_tuple measure + write, 10 ints", "pickle.dumps, protocol 5",
     (PY_TUPLE % 0, "ns_per_op"), (PY_TUPLE % 0, "pickle_ns_per_op"), (1.5, "x")),
    ("o_py_tuple measure + write, three-level nest", "pickle.dumps, protocol 5",
     (PY_TUPLE % 1, "ns_per_op"), (PY_TUPLE % 1, "pickle_ns_per_op"), (1.5, "x")),
    ("immutable record measure + write: str, 10-int tuple, dict, set, nested object", "pickle.dumps of the equivalent dict",
     (IMMUTABLE_RECORD, "ns_per_op"), (IMMUTABLE_RECORD, "pickle_ns_per_op"), (2.0, "x")),
    ("intern_hash of a 10-field pending object (nine ints, a short str)", "hash() of the equivalent tuple",
     (INTERN_HASH, "ns_per_op"), (INTERN_HASH, "py_hash_ns_per_op"), (2.0, "x")),
    ("intern hit: a stored 10-field intern object made again (test-toolkit stand-ins, no memo type yet)",
     "dict interning cache: content tuple built, cache looked up",
     (IMMUTABLE.format("InternHit", 50), "ns_per_op"), (IMMUTABLE.format("InternHit", 50), "py_dict_cache_ns_per_op"),
     (3.0, "x")),
    ("intern miss + write of a 10-field object (test-toolkit stand-ins, no memo type yet)",
     "the same object of a non-intern immutable class",
     (IMMUTABLE.format("InternMissWrite", 50), "ns_per_op"),
     (IMMUTABLE.format("InternMissWrite", 50), "non_intern_ns_per_op"), (1.5, "x")),
    ("read of an embedded str member (test-toolkit stand-in, no memo type yet)", "PyObject_GetAttr on a plain instance",
     (IMMUTABLE.format("EmbeddedStrRead", 200), "ns_per_op"),
     (IMMUTABLE.format("EmbeddedStrRead", 200), "getattr_ns_per_op"), (3.0, "x")),
    *[("getPyHash of %s, hashed once when new" % value, "PyObject_Hash of it, computed on its first call",
       (HASH.format("Fresh", kind), "ns_per_op"), (HASH.format("Fresh", kind), "python_ns_per_op"), (3.0, "x"))
      for kind, value in enumerate(HASH_KINDS)],
    *[("getPyHash of %s, hashed again" % value, "PyObject_Hash of it (the str's and date's cached in the object)",
       (HASH.format("Again", kind), "ns_per_op"), (HASH.format("Again", kind), "python_ns_per_op"), (3.0, "x"))
      for kind, value in enumerate(HASH_KINDS)],
    ("unload of a cached memo object, 10^4 objects", "PyDict_GetItem, dict of 10^4 int keys",
     (UNLOAD_HIT, "ns_per_op"), (UNLOAD_HIT, "PyDict_GetItem_ns_per_op"), (2.0, "x")),
    ("unload miss of a stored 5-member object (opened, allocated, cached)", "pickle.loads of an equal plain object",
     (UNLOAD_MISS, "ns_per_op"), (UNLOAD_MISS, "pickle_ns_per_op"), (1.0, "x")),
] + [
    ("reader visibility of a commit, " + quantile + ", 200 commits", "refresh period",
     (VISIBILITY, quantile + "_ns"), (VISIBILITY, "period_ns"), (bound, "ns"))
    for quantile, bound in [("p50", 150e6), ("p99", 300e6)]
] + [
    ("open of an existing prefix + close, in a fresh process", peer, ("PY_OpenClose", "halvek_ns"),
     ("PY_OpenClose", prefix + "_ns"), target)
    for peer, prefix, target in [("ZODB DB(FileStorage) + close", "zodb", (1.0, "x")),
                                 ("sqlite3 connect + one SELECT + close", "sqlite3", None)]
] + [
    ("commit() with nothing changed", "ZODB transaction.commit() with nothing changed",
     ("PY_CommitNothing", "halvek_ns"), ("PY_CommitNothing", "zodb_ns"), (1.0, "x")),
    ("10^5 new memo objects of 5 scalar fields + one commit", "ZODB: Persistent objects in an OOBTree + commit",
     ("PY_AddCommit", "halvek_ns"), ("PY_AddCommit", "zodb_ns"), (1 / 3, "x")),
    ("10^5 new memo objects of 5 scalar fields + one commit", "sqlite3: pickled rows, executemany + commit",
     ("PY_AddCommit", "halvek_ns"), ("PY_AddCommit", "sqlite3_ns"), (1 / 1.5, "x")),
    ("read of an int member of a stored, cached memo object", "the same read of a plain Python instance",
     ("PY_HotRead", "halvek_ns"), ("PY_HotRead", "plain_ns"), (2.0, "x")),
    ("read of an int field of a protect_fields class, account with read right",
     "the same read of a class without protected fields",
     ("PY_MaskedRead", "halvek_ns"), ("PY_MaskedRead", "unmasked_ns"), (2.0, "x")),
    ("all results of find(T), 10^4 access-controlled objects, data filter of one tag of two",
     "find(T, tag) of the same objects of a class without access control",
     ("PY_FilteredFind", "halvek_ns"), ("PY_FilteredFind", "unfiltered_ns"), (2.0, "x")),
    ("_in_read_only() with no read-only section open anywhere", "time.monotonic_ns()",
     ("PY_InReadOnlyNoSection", "halvek_ns"), ("PY_InReadOnlyNoSection", "monotonic_ns"), (1.5, "x")),
] + [
    (operation + " of 10^5 objects, warm, new read-only process", peer, (name, "halvek_ns"), (name, prefix + "_ns"),
     target)
    for name, operation, zodb, sqlite in [
        ("PY_WarmFetchById", "fetch(id text) + one int read", "ZODB connection.get(oid) + one int read",
         "sqlite3 SELECT by key + pickle.loads"),
        ("PY_WarmChainWalk", "walk of the reference chain", "ZODB walk of the same chain",
         "sqlite3 SELECT of the next key + pickle.loads")]
    for peer, prefix, target in [(zodb, "zodb", (0.2, "x")), (sqlite, "sqlite3", (1.0, "x"))]
] + [
    (operation + ", 10^6 tagged objects, warm, new read-only process", peer, (name, "halvek_ns"), (name, "sqlite3_ns"),
     (target, "x"))
    for name, operation, peer, target in [
        ("PY_FindFirstOf10", 'first result of find("t") at 10 matches, as its 5 fields',
         "sqlite3 SELECT of the tag's rows joined to the objects, fetchone", 1.0),
        ("PY_FindAllOf10", 'all results of find("t") at 10 matches, as their 5 fields', "the same SELECT, fetchall", 1.0),
        ("PY_FindFirstOf1Pct", 'first result of find("t") at 1%, as its 5 fields',
         "sqlite3 SELECT of the tag's rows joined to the objects, fetchone", 1.0),
        ("PY_FindAllOf1Pct", 'all results of find("t") at 1%, as their 5 fields', "the same SELECT, fetchall", 1.0),
        ("PY_FindTwoTags", 'all results of find(T, "a", "b"), two tags at 10%, as their 5 fields',
         "sqlite3 SELECT of the INTERSECT of the two tags' rows", 1.0),
        ("PY_LenTwoTags", 'len(find(T, "a", "b"))', "sqlite3 SELECT COUNT(*) of the same INTERSECT", 2.0)]
] + [
    ("iteration of filter(f, q) over 10^4 results", "[x for x in objs if f(x)] over a list of the same objects",
     ("PY_FilterIteration", "halvek_ns"), ("PY_FilterIteration", "comprehension_ns"), (3.0, "x")),
    ('tags(o).add("t") for 10^4 stored objects + commit()',
     "sqlite3 INSERT of (tag, object) per object, index on (tag, object), one transaction, synchronous=FULL",
     ("PY_TagAddCommit", "halvek_ns"), ("PY_TagAddCommit", "sqlite3_ns"), (2.0, "x")),
    ("t[i] of a Tuple of 10^5 ints, random i, per item", "Python tuple, same loop",
     ("PY_TupleGetItem", "halvek_ns"), ("PY_TupleGetItem", "tuple_ns"), (3.0, "x")),
    ("iteration of a Tuple of 10^5 ints, per item", "Python tuple, same loop",
     ("PY_TupleIterate", "halvek_ns"), ("PY_TupleIterate", "tuple_ns"), (5.0, "x")),
] + [
    ("Decimal packed to its word and back", "pickle.dumps + pickle.loads",
     ("BM_DecimalPackRoundTrip", None), ("BM_DecimalPickleRoundTrip", None), (1.0, "x")),
    ("aware datetime packed to its word and back", "pickle.dumps + pickle.loads",
     ("BM_AwareDatetimePackRoundTrip", None), ("BM_AwareDatetimePickleRoundTrip", None), (1.0, "x")),
] + commit_rows(1, {"sqlite_wal": (2.0, "x"), "lmdb": (1.0, "x")}) + commit_rows(64, {"sqlite_wal": (1.3, "x")}) + [
    row for keys in (100000, 1000000) for row in
    hashed_rows("Set", "Python set", keys) + hashed_rows("Dict", "Python dict", keys)
] + [
    (op + ", 10^5 objects x 10 tags of 10^2", peer, (FIND.format(name, its), "ns_per_op"),
     (FIND.format(name, its), prefix + "_ns_per_op"), (target, "x"))
    for op, name, its, peer, prefix, target in FIND_ROWS
] + [
    ("join(Left, Right, on=Source), " + op + ", 10^4 x 10^4 through 10^3 sources, new read-only process", peer,
     (name, "halvek_ns"), (name, "sqlite3_ns"), target)
    for op, name, peer, target in [
        ("all 10^5 tuples", "PY_JoinIterate", "sqlite3 join of (tag, object) rows, both objects' fields", (2.0, "x")),
        ("len", "PY_JoinCount", "sqlite3 SELECT COUNT(*) of the same join", None)]
] + [
    ("snapshot().fetch(id text) + one int read of 10^4 objects, " + state + ", new read-only process",
     "fetch(id text) of the same objects in the head, " + state, (name, "halvek_ns"), (name, "head_ns"), (2.0, "x"))
    for state, name in [("cold", "PY_SnapshotFetchCold"), ("warm", "PY_SnapshotFetchWarm")]
] + [
    ('split_by(["a", "b", "c"], find(T)) over 10^5 results, every (object, tag) and one int, new read-only process',
     "sqlite3 SELECT joining the objects to an indexed (tag, object) table, rows as tuples",
     ("PY_SplitBy", "halvek_ns"), ("PY_SplitBy", "sqlite3_ns"), (2.0, "x")),
] + [
    ("tag 2 x 10^4 objects by 10^3 sources + commit, new process", "sqlite3 inserts + COMMIT, synchronous=FULL",
     ("PY_JoinBuild", "halvek_ns"), ("PY_JoinBuild", "sqlite3_ns"), None),
] + [
    ("List of 10^6 ints: " + op + ", per item", "the same on a Python list", ("PY_List_" + name, "halvek_ns"),
     ("PY_List_" + name, "list_ns"), (target, "x"))
    for op, name, target in [("random l[i]", "get", 3.0), ("append", "append", 10.0), ("iteration", "iterate", 5.0),
                             ("pop() from the end", "pop", 10.0), ("x in l, x absent", "contains", 5.0)]
] + [
    ("l.append(x) + commit(), 10^3 rounds", "sqlite3 INSERT + COMMIT, synchronous=FULL",
     ("PY_ListAppendCommit", "halvek_ns"), ("PY_ListAppendCommit", "sqlite3_ns"), (2.0, "x")),
] + [
    ("Dict of %s str keys: %s" % (keys, op), "the same on a Python dict", ("PY_Dict_%s_%d" % (name, size), "halvek_ns"),
     ("PY_Dict_%s_%d" % (name, size), "dict_ns"), (target, "x"))
    for size, keys in [(1000, "10^3"), (1000000, "10^6")]
    for op, name, target in [("d[k], k present", "get", 10.0), ("d[k] = v, k present", "set", 10.0),
                             ("k in d, k absent", "miss", 10.0), ("iteration, per item", "iterate", 5.0)]
] + [
    ("d[k] = v + commit(), 10^3 rounds", "sqlite3 INSERT OR REPLACE + COMMIT, synchronous=FULL",
     ("PY_DictSetCommit", "halvek_ns"), ("PY_DictSetCommit", "sqlite3_ns"), (2.0, "x")),
    ("d[k], Dict of 10^6 keys, fresh read-only process", "sqlite3 SELECT by primary key, fresh process",
     ("PY_DictFreshGet", "halvek_ns"), ("PY_DictFreshGet", "sqlite3_ns"), (1.0, "x")),
] + [
    ("Index of 10^5 int keys: " + op, peer, (name, "halvek_ns"), (name, counter), target)
    for op, name, peer, counter, target in [
        ("range(lo, hi) at 1%, both fields of each object", "PY_IndexRange",
         "sqlite3 SELECT of the same rows, BETWEEN on an index", "sqlite3_ns", (2.0, "x")),
        ("first result of sort(find(T))", "PY_IndexSortFirst", "sorted() of the loaded objects by key, [0]",
         "sorted_ns", None),
        ("all results of sort(find(T))", "PY_IndexSortAll", "sorted() of the loaded objects by key", "sorted_ns",
         (3.0, "x"))]
] + [
    ("weak_proxy(o) of a stored memo object, let go", "weakref.proxy(o) of a plain instance, let go",
     ("PY_WeakProxy", "halvek_ns"), ("PY_WeakProxy", "weakref_ns"), (3.0, "x")),
] + [
    ("ByteArray " + op, "Python bytearray, the same loop", (name, "halvek_ns"), (name, "bytearray_ns"), target)
    for op, name, target in [("b[i], 10^5 bytes, random i", "PY_ByteArrayRead", (3.0, "x")),
                             ("append(x), 10^5 calls", "PY_ByteArrayAppend", (10.0, "x")),
                             ("upper() of 10^4 bytes", "PY_ByteArrayUpper", None)]
] + [
    ("Set of 10^6 strs: " + op, "the same on a Python set", ("PY_Set_" + name, "halvek_ns"),
     ("PY_Set_" + name, "set_ns"), (target, "x"))
    for op, name, target in [("add(x), per item", "add", 10.0), ("x in s, half absent, per item", "contains", 10.0)]
] + [
    ("isdisjoint of two Sets of 10^5 strs", "set.isdisjoint of plain sets of the same strs",
     ("PY_Set_isdisjoint", "halvek_ns"), ("PY_Set_isdisjoint", "set_ns"), (5.0, "x")),
] + [
    ("WeakSet of 10^5 memo objects: " + op, "weakref.WeakSet of plain instances, the same loop",
     ("PY_WeakSet_" + name, "halvek_ns"), ("PY_WeakSet_" + name, "weakref_ns"), target)
    for op, name, target in [("add(o), per call", "add", (10.0, "x")),
                             ("o in w, half not held, per call", "contains", (10.0, "x")),
                             ("len(w), per call", "len", None)]
] + [
    (op + " of a stored, cached memo object", peer + " of a plain instance", (name, "halvek_ns"),
     (name, counter), None)
    for op, name, peer, counter in [("getrefcount(o)", "PY_InspectGetRefCount", "sys.getrefcount(o)",
                                     "sys_getrefcount_ns"),
                                    ("get_address(o)", "PY_InspectGetAddress", "id(o)", "id_ns"),
                                    ("hash(o)", "PY_InspectHash", "hash(o)", "hash_ns")]
] + [
    ("attribute of an embedded child, its view held", peer, ("PY_EmbeddedChildAttr", "halvek_ns"),
     ("PY_EmbeddedChildAttr", counter), target)
    for peer, counter, target in [("the same member of a mutable memo object", "memo_ns", (2.0, "x")),
                                  ("the same attribute of a plain instance", "plain_ns", None)]
] + [
    ("view[k], embedded dict of 100 str keys", "a Python dict, the same keys", ("PY_EmbeddedDictGet", "halvek_ns"),
     ("PY_EmbeddedDictGet", "dict_ns"), (10.0, "x")),
    ("x in an embedded set of 100 strs (a scan)", "a Python set, the same items",
     ("PY_EmbeddedSetContains", "halvek_ns"), ("PY_EmbeddedSetContains", "set_ns"), None),
    ("load(root), 10^4 memo objects with list and dict members", "copy.deepcopy of the same plain graph",
     ("PY_LoadGraph", "halvek_ns"), ("PY_LoadGraph", "deepcopy_ns"), (5.0, "x")),
] + [
    ("serialize(q) + deserialize(b), a query of three tags", "pickle.dumps + loads of a tuple of three strs",
     ("PY_QueryBytes", "halvek_ns"), ("PY_QueryBytes", "pickle_ns"), (5.0, "x")),
    ("Color.RED", "the same on an enum.Enum", ("PY_EnumAttr", "halvek_ns"), ("PY_EnumAttr", "enum_ns"), (5.0, "x")),
    ("hash(Color.RED)", "the same on an enum.Enum member", ("PY_EnumHash", "halvek_ns"), ("PY_EnumHash", "enum_ns"),
     (3.0, "x")),
] + [
    ("copy_prefix of a 100 MiB prefix", peer, ("PY_CopyPrefix", "halvek_ns"), ("PY_CopyPrefix", counter), (target, "x"))
    for peer, counter, target in [("shutil.copyfile of its file", "copyfile_ns", 2.0),
                                  ("sqlite3 Connection.backup of a 100 MiB database", "sqlite3_backup_ns", 1.0)]
] + [
    (op + ", 10^4 stored objects", peer, (name, "halvek_ns"), (name, counter), (2.0, "x"))
    for op, name, peer, counter in [
        ("get_storage_stats()", "PY_StatsStorage",
         "the faster of sqlite3 PRAGMA page_count + freelist_count and ZODB FileStorage.getSize()", "peer_ns"),
        ("get_cache_stats()", "PY_StatsCache", "ZODB DB.cacheDetailSize()", "zodb_ns"),
        ('get_type_stats(T)["instances"]', "PY_StatsTypeInstances",
         "sqlite3 SELECT COUNT(*) on an indexed type column", "sqlite3_ns")]
]

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def figure(runs, source):
    name, counter = source
    run = runs.get(name)
    if run is None:
        return None
    if counter is not None:
        return run.get(counter)
    return run["real_time"] * TO_NS[run["time_unit"]]


def show(ns, unit="ns"):
    if unit != "ns":
        return "%.3g %s" % (ns, unit)
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1000:
        return "%.2f us" % (ns / 1000)
    return "%.3g ns" % ns


def print_table(table):
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * width for width in widths))


def commit_table(runs):
    """What each system's durable commit costs: time, bytes written and dirtied, syncs, growth."""
    table = [("durable commit", "system", "time", "bytes written", "bytes dirtied", "syncs", "file growth")]
    for blobs in (1, 64):
        run = runs.get(COMMIT % blobs)
        if run is None:
            continue
        for prefix, system in COMMIT_SYSTEMS:
            syncs = run[prefix + "_syncs"]
            table.append(("%d x 4 KiB" % blobs, system, show(run[prefix + "_ns"]), "%.0f" % run[prefix + "_bytes"],
                          "%.0f" % run[prefix + "_dirtied"], "%.2f" % syncs if syncs >= 0 else "?",
                          "%.0f" % run[prefix + "_growth"]))
    return table if len(table) > 1 else None


def main(paths):
    runs = {}
    for path in paths:
        with open(path) as f:
            runs.update((run["name"], run) for run in json.load(f)["benchmarks"] if run.get("run_type") != "aggregate")
    table = [("operation", "peer", "halvek", "peer figure", "ratio", "target", "met")]
    for operation, peer, ours_source, theirs_source, target, *unit in ROWS:
        unit = unit[0] if unit else "ns"
        ours = figure(runs, ours_source)
        theirs = figure(runs, theirs_source)
        if ours is None or theirs is None:
            continue
        ratio = ours / theirs
        if target is None:
            target_text, met = "-", "-"
        elif target[1] == "x":
            target_text, met = "<= %.1fx" % target[0], "yes" if ratio <= target[0] else "NO"
        else:
            target_text, met = "<= %g ns" % target[0], "yes" if ours <= target[0] else "NO"
        table.append((operation, peer, show(ours, unit), show(theirs, unit), "%.2fx" % ratio, target_text, met))
    print_table(table)
    commits = commit_table(runs)
    if commits:
        print()
        print("Per commit: bytes written (halvek: the file's counter; the peers: wchar of /proc/self/io),")
        print("bytes dirtied (write_bytes of /proc/self/io), syncs (traced child run), file growth.")
        print_table(commits)


if __name__ == "__main__":
    main(sys.argv[1:])
