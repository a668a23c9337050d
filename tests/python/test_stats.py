"""The statistics functions: the page cache and language cache counts, a prefix's and its
storage's figures before and after a commit, a memo class's figures in its own and in another
open prefix, the slab metrics, and the refusals of bad arguments. Each test runs in fresh
interpreters over its own root folder; the memo types come from memo_shapes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import memo_shapes as m
"""

TYPE_KEYS = ["name", "module", "type_id", "prefix", "uuid", "address", "class_ref", "fields", "instances",
             "immutable", "intern", "singleton", "no_default_tags", "no_cache", "access_control", "ref_counts"]


def fresh(code, tmp_path):
    return run_fresh(PRELUDE + textwrap.dedent(code), tmp_path)


def test_cache_stats_and_a_bounded_language_cache(tmp_path):
    root = str(tmp_path / "root")
    # the smallest capacity the language cache takes
    config = {"autocommit": False, "lang_cache_size": 128}
    fresh(f"""
        halvek._init({root!r}, {config!r})
        stats = halvek.get_cache_stats()
        assert list(stats) == ["size", "P_size", "capacity", "deferred_free_count", "lang_cache_size"], stats
        assert list(stats["P_size"]) == ["P0", "P1"] and stats["deferred_free_count"] == 0, stats
        halvek.open("px")
        root = m.Root()
        root.items = [m.Item(n=i) for i in range(1280)]
        halvek.commit()
        stats = halvek.get_cache_stats()
        assert list(stats["P_size"]) == ["P0", "P1"], stats
        assert stats["size"] == sum(stats["P_size"].values()) > 0 and stats["capacity"] > 0, stats
        halvek.close()
        """, tmp_path)
    fresh(f"""
        halvek._init({root!r}, {config!r})
        halvek.open("px", "r")
        # ten times the capacity read, none kept
        assert sum(item.n for item in m.Root().items) == sum(range(1280))
        stats = halvek.get_lang_cache_stats()
        assert list(stats) == ["size", "capacity"] and stats["capacity"] == 128, stats
        assert 0 < stats["size"] <= stats["capacity"], stats
        assert halvek.get_cache_stats()["lang_cache_size"] == stats["size"]
        halvek.close()
        """, tmp_path)


def test_prefix_stats_follow_live_instances_and_name_the_prefix(tmp_path):
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("other")
        halvek.open("px")
        m.Item(n=0)
        stats = halvek.get_prefix_stats()
        assert list(stats) == ["name", "uuid", "dp_size", "gc0", "string_pool", "data_masking", "data_filter",
                               "cache"], stats
        assert stats["name"] == "px" and stats["dp_size"] > 0, stats
        assert stats["data_masking"] == {{"enabled": False}} and stats["data_filter"] == {{"enabled": False}}
        assert list(stats["cache"]) == ["dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow"], stats
        # the same UUID as the class's, read as a signed 64-bit number
        unsigned = halvek.get_type_stats(m.Item)["uuid"]
        assert -2**63 <= stats["uuid"] < 2**63 and stats["uuid"] % 2**64 == unsigned, (stats, unsigned)
        assert stats["uuid"] < 0 or unsigned < 2**63

        root = m.Root()
        halvek.commit()
        live = halvek.get_prefix_stats()["gc0"]["size"]
        items = [m.Item(n=i) for i in range(10)]
        root.items = items
        grown = halvek.get_prefix_stats()["gc0"]["size"]
        assert grown >= live + 10, (live, grown)
        del items
        root.items = None
        halvek.commit()
        assert halvek.get_prefix_stats()["gc0"]["size"] <= grown - 10, (live, grown)
        assert halvek.get_prefix_stats(prefix="other")["name"] == "other"
        halvek.close()
        """, tmp_path)


def test_storage_stats_count_uncommitted_bytes_until_the_commit(tmp_path):
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("px")
        root = m.Root()
        root.items = [m.Item(n=i) for i in range(50)]
        before = halvek.get_storage_stats()
        assert list(before)[:1] == ["dp_size_uncommited"] and before["dp_size_uncommited"] > 0, before
        assert list(before)[1:11] == ["dram_io_rand_ops", "dram_io_size", "file_rand_read_ops",
                                      "file_rand_write_ops", "file_bytes_read", "file_bytes_written",
                                      "dp_size_total", "prefix_size", "page_io_total_bytes",
                                      "page_io_diff_bytes"], before
        assert before["dp_size_total"] >= before["dp_size_uncommited"], before
        halvek.commit()
        committed = halvek.get_storage_stats()
        assert committed["dp_size_uncommited"] == 0, committed
        assert committed["prefix_size"] == os.path.getsize(os.path.join({str(tmp_path)!r}, "px.hvk")), committed
        # a small change stays in the cache: the total is the storage's plus the dirty bytes
        root.items[0].n = -1
        changed = halvek.get_storage_stats()
        assert changed["dp_size_uncommited"] > 0, changed
        assert changed["dp_size_total"] == committed["dp_size_total"] + changed["dp_size_uncommited"], (committed, changed)
        halvek.close()
        """, tmp_path)


def test_type_stats_of_each_class_kind(tmp_path):
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("px")
        root = m.Root()
        # unreferenced immutable objects are not stored
        root.kept = [m.Item(n=1), m.Item(n=2), m.Cold(), m.Frozen(1), m.Interned(5)]
        halvek.commit()
        flags = ["immutable", "intern", "singleton", "no_default_tags", "no_cache", "access_control"]
        for type_, instances, options in [(m.Item, 2, []), (m.Cold, 1, ["no_cache"]), (m.Root, 1, ["singleton"]),
                                          (m.Frozen, 1, ["immutable"]), (m.Interned, 1, ["immutable", "intern"])]:
            stats = halvek.get_type_stats(type_)
            keys = {TYPE_KEYS!r} + (["content_index"] if "intern" in options else [])
            assert list(stats) == keys, (type_, stats)
            assert (stats["name"], stats["module"], stats["type_id"], stats["prefix"]) == \\
                (type_.__name__, "memo_shapes", None, "px"), stats
            assert stats["instances"] == instances and stats["ref_counts"]["objects"] == instances + 1, stats
            assert [flag for flag in flags if stats[flag]] == options, stats
            assert stats["uuid"] == halvek.get_prefix_stats()["uuid"] % 2**64
        assert halvek.get_type_stats(m.Interned)["content_index"] == {{"size": 1}}
        assert halvek.get_type_stats(m.Item)["fields"] == 1
        classes = {{halvek.get_type_stats(t)["class_ref"] for t in (m.Item, m.Cold, m.Root, m.Frozen, m.Interned)}}
        addresses = {{halvek.get_type_stats(t)["address"] for t in (m.Item, m.Cold, m.Root, m.Frozen, m.Interned)}}
        assert len(classes) == len(addresses) == 5
        halvek.close()
        """, tmp_path)


def test_type_stats_find_the_class_in_another_open_prefix_unless_one_is_named(tmp_path):
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("first")
        item = m.Item(n=1)
        halvek.commit()
        halvek.open("second")
        assert halvek.get_prefix_stats()["name"] == "second"
        assert halvek.get_type_stats(m.Item)["prefix"] == "first"
        assert halvek.get_type_stats(m.Item, prefix="first")["instances"] == 1
        raises(RuntimeError, "Class not found: memo_shapes.Item", halvek.get_type_stats, m.Item, prefix="second")
        raises(RuntimeError, "Class not found: memo_shapes.Frozen", halvek.get_type_stats, m.Frozen)
        halvek.close()
        """, tmp_path)
    # a named prefix that is not open is opened read-only; an unknown one is not made
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("second")
        assert halvek.get_type_stats(m.Item, prefix="first")["instances"] == 1
        assert halvek._get_current_prefix()[0] == "second"
        raises(RuntimeError, "Prefix: nope not found", halvek.get_type_stats, m.Item, prefix="nope")
        assert not os.path.exists(os.path.join({str(tmp_path)!r}, "nope.hvk"))
        halvek.close()
        """, tmp_path)


def test_statistics_refuse_bad_arguments(tmp_path):
    fresh(f"""
        for call in [halvek.get_cache_stats, halvek.get_lang_cache_stats, halvek.get_prefix_stats,
                     halvek.get_storage_stats, halvek.get_slab_metrics, lambda: halvek.get_type_stats(m.Item)]:
            raises(RuntimeError, "halvek not initialized", call)
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("px")
        for call, args, kwargs, error, text in [
            (halvek.get_prefix_stats, (), {{"prefix": "nope"}}, RuntimeError, "Prefix with name nope not found"),
            (halvek.get_storage_stats, (), {{"prefix": "nope"}}, RuntimeError, "Prefix with name nope not found"),
            (halvek.get_prefix_stats, (), {{"prefix": 5}}, RuntimeError, "Invalid argument type"),
            (halvek.get_storage_stats, ("px", "x"), {{}}, RuntimeError, "Invalid argument type"),
            (halvek.get_type_stats, (int,), {{}}, RuntimeError, "type must be a halvek memo type"),
            (halvek.get_type_stats, (m.Item(n=1),), {{}}, RuntimeError, "type must be a halvek memo type"),
        ]:
            raises(error, text, call, *args, **kwargs)
        try:
            halvek.get_type_stats()
        except TypeError:
            pass
        else:
            raise AssertionError("get_type_stats() accepted no type")
        halvek.close()
        """, tmp_path)


def test_slab_metrics_are_keyed_by_slab_number(tmp_path):
    fresh(f"""
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("px")
        keep = [m.Item(n=i) for i in range(20)]
        metrics = halvek.get_slab_metrics()
        assert metrics and all(type(number) is int for number in metrics), metrics
        for slab in metrics.values():
            assert list(slab) == ["size", "admin_space_size", "remaining_capacity", "max_alloc_size"], slab
            assert 0 < slab["remaining_capacity"] <= slab["size"] and 0 < slab["max_alloc_size"] < slab["size"], slab
        halvek.close()
        """, tmp_path)
