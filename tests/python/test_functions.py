"""The module's function table: its names, order and doc strings, and the checks each entry makes
of its arguments before its body runs."""
import subprocess
import sys
import textwrap
import types

import pytest

import halvek

# name -> doc string (None for none), in table order
FUNCTIONS = {
    "_init": "Initialize halvek workspace at a specific root path",
    "open": "Open or create a prefix for read or read/write",
    "close": None,
    "drop": "Drop prefix (if exists)",
    "commit": "Commit data to disk / persistent storage",
    "fetch": "Retrieve halvek object instance by its UUID or type (in case of a singleton)",
    "exists": "Check if a specific UUID points to a valid halvek object instance or if singleton of a given type "
              "exists",
    "_check_interned": "Check if a UUID is present in an intern ContentIndex",
    "delete": "Delete halvek object and the corresponding Python instance",
    "get_type_info": "Get halvek type information",
    "uuid": "Get unique object ID",
    "clear_cache": "Clear halvek cache",
    "list": "Create a new halvek list instance",
    "index": "Create a new halvek index instance",
    "tuple": "Create a new halvek tuple instance",
    "set": "Create a new halvek set instance",
    "weak_set": "Create a new halvek weak set instance",
    "dict": "Create a new halvek dict instance",
    "bytearray": "Create a new halvek bytearray instance",
    "tags": None,
    "find": "Find memo instances by tags with optional filtering",
    "predicate": "Build a non-iterable predicate query for composing filters",
    "join": "Join memo collections by common tags with optional filtering",
    "refresh": None,
    "get_state_num": None,
    "get_prefix_stats": "Retrieve prefix specific statistics",
    "get_type_stats": "Retrieve memo type statistics",
    "snapshot": "Get snapshot of halvek state",
    "get_snapshot_of": "Get snapshot associated with a specific object",
    "begin_atomic": "Opens a new atomic operation's context",
    "begin_async_atomic": "Opens a new async atomic operation's context",
    "_in_async_task": "Returns whether the current execution is an asyncio task",
    "begin_locked": "Enter a new locked section",
    "begin_read_only": "Enter a new read-only section",
    "_in_read_only": "Returns whether the current execution is in a read-only section",
    "describe": "Get halvek object's description",
    "rename_field": "Get snapshot of halvek state",
    "_init_data_masking": "Initialize data masking for specific prefixes",
    "_init_data_filter": "Initialize data filtering for specific prefixes",
    "set_field_access": "Set protected field access masks for a memo class",
    "get_field_access": "Get protected field access masks for a memo class and account",
    "reset_protect_fields": "Clear the persisted protected-fields flag for a memo class",
    "is_singleton": "Check if a specific instance is a halvek singleton",
    "getrefcount": "Get halvek ref counts",
    "no": "Tag negation function",
    "build_flags": "Retrieve halvek library build flags",
    "serialize": "Serialize halvek serializable instance",
    "deserialize": "Serialize halvek serializable instance",
    "is_enum_value": "Check if parameter represents a halvek enum value",
    "split_by": "Split query iterator by a given criteria",
    "filter": "Filter with a Python callable",
    "set_prefix": "Allows dynamically specifying object's prefix during initialization",
    "get_slab_metrics": "Retrieve slab metrics of the current prefix",
    "set_cache_size": "Update halvek cache size with immediate effect",
    "get_cache_stats": "Retrieve halvek cache statistics",
    "get_lang_cache_stats": "Retrieve halvek language cache statistics",
    "get_storage_stats": "Retrieve halvek storage utilization statistics for a specific prefix",
    "get_attributes": "Get attributes of a memo type",
    "getattr_as": "Get memo member cast to a user defined type - e.g. MemoBase",
    "get_address": "Get halvek object's address",
    "get_type": "For a given halvek instance, get associated Python type",
    "load": "Load the entire instance graph from halvek to memory and return as the closest native Python type",
    "load_all": "Load the entire instance graph to memory without calling an overloaded __load__ method of the "
                "top level object",
    "hash": "Returns hash of python or hvk object",
    "as_tag": "Returns tag of a @hvk.memo object",
    "materialized": "Returns a materialized version of a @hvk.memo object",
    "is_memo": "Checks if passed object is memo type",
    "is_enum": "Checks if passed object is a hvk enum value",
    "wait": "Wait for desired prefix state number",
    "find_singleton": "Try retrieving an existing singleton, possibly from a given prefix",
    "weak_proxy": "Construct weak proxy from a hvk object",
    "expired": "Check if the weak reference has expired",
    "get_config": "Get halvek configuration, as passed to 'init' function",
    "assign": "Assign multiple attributes in a single operation (non-atomic)",
    "touch": "Mark object to appear as modified in the current transaction (without actually modifying it)",
    "get_schema": "Get deduced schema of a memo object",
    "copy_prefix": "Copy entire prefix contents to make a backup or clone",
    "_wrap_memo_type": "Wraps a memo type for use with halvek",
    "_get_prefixes": "Get the list of prefixes accessible from the current context",
    "_get_mutable_prefixes": "Get the list of prefixes opened with write access",
    "_get_memo_class": "Get memo meta-class information for a given instance",
    "_get_memo_classes": "Get the list of memo classes from a specific prefix",
    "_get_prefix_of": "Get prefix name of a specific halvek object instance",
    "_get_current_prefix": "Get current prefix name & UUID as tuple",
    "_make_enum": "Define new or retrieve existing Enum type",
    "_compare": "Binary-compare (shallow) 2 halvek objects with optional tags' assignments check",
    "_async_wait": "Get notified about state number being reached",
    "_select_mod_candidates": "Filter to return only objects which could potentially be modified within a specific "
                              "scope",
    "_split_by_snapshots": "Splits a given query to produce results from the 2 given snapshots (as a tuple)",
}


def test_the_table_is_the_modules_functions_in_order():
    assert len(FUNCTIONS) == 89
    functions = [n for n, v in vars(halvek).items() if isinstance(v, types.BuiltinFunctionType)]
    assert functions == list(FUNCTIONS)
    for name, doc in FUNCTIONS.items():
        assert getattr(halvek, name).__doc__ == doc, name


class Plain:
    a = 7


def test_entries_that_answer_without_a_body():
    assert halvek.build_flags() == ""
    assert halvek.materialized(5) == 5
    big = 2 ** 70
    assert halvek.materialized(big) is big
    # plain values load without a workspace
    assert halvek.load([1, (2, {3})]) == [1, (2, [3])] and halvek.load_all({"k": big}) == {"k": big}
    plain = Plain()
    assert halvek.getattr_as(plain, "a", int) == 7
    with pytest.raises(AttributeError):
        halvek.getattr_as(plain, "missing", int)


# (call, exception, message or None for the parser's own)
BAD_CALLS = [
    (lambda: halvek.uuid(), TypeError, "Invalid number of arguments"),
    (lambda: halvek.uuid(1, 2), TypeError, "Invalid number of arguments"),
    (lambda: halvek.get_address(), TypeError, "getAddress requires exactly 1 argument"),
    (lambda: halvek.get_type(1, 2), TypeError, "getType requires exactly 1 argument"),
    (lambda: halvek.hash(), TypeError, "hash requires exactly 1 argument"),
    (lambda: halvek.weak_proxy(), TypeError, "weakProxy requires exactly 1 argument"),
    (lambda: halvek.expired(), TypeError, "weakProxy requires exactly 1 argument"),
    (lambda: halvek._get_memo_class(1, 2), TypeError, "getMemoClass requires exactly 1 argument"),
    (lambda: halvek.materialized(), TypeError, "materialized requires exactly 1 argument"),
    (lambda: halvek.materialized(1, 2), TypeError, "materialized requires exactly 1 argument"),
    (lambda: halvek.getattr_as(Plain(), "a"), TypeError, "getattr_as requires exactly 3 arguments"),
    (lambda: halvek.load([1], exclude="s"), TypeError, "Invalid argument type. Exclude shoud be a sequence"),
    (lambda: halvek.load([1], exclude=5), TypeError, "Invalid argument type. Exclude shoud be a sequence"),
    (lambda: halvek.load([1], exclude=["a"]), TypeError, "Exclude is only supported for memo objects"),
    (lambda: halvek.load(), TypeError, None),
    (lambda: halvek.describe(), TypeError, "Invalid argument type"),
    (lambda: halvek.getrefcount(1, 2), TypeError, "Invalid argument type"),
    (lambda: halvek.get_type_info(), TypeError, "Invalid argument type"),
    (lambda: halvek._check_interned(5), TypeError, "Invalid argument type"),
    (lambda: halvek.get_attributes(int), TypeError, "Invalid argument type"),
    (lambda: halvek.get_attributes(), TypeError, "Invalid argument type"),
    (lambda: halvek.is_singleton(5), TypeError, "Invalid argument type"),
    (lambda: halvek._compare(Plain(), Plain()), TypeError, "Invalid argument type"),
    (lambda: halvek._compare(first=1), TypeError, "Invalid argument type"),
    (lambda: halvek.touch(Plain()), TypeError, "Invalid argument type"),
    (lambda: halvek.get_slab_metrics(), RuntimeError, "halvek not initialized"),
    (lambda: halvek.begin_atomic(), RuntimeError, "halvek not initialized"),
    (lambda: halvek.begin_locked(), RuntimeError, "halvek not initialized"),
    (lambda: halvek.uuid(1), RuntimeError, "Unable to generate UUID for: int type"),
    (lambda: halvek.fetch("x", prefix="p"), RuntimeError, "halvek not initialized"),
    (lambda: halvek.find_singleton(int), RuntimeError, "Type is not a singleton: int"),
    (lambda: halvek.filter(len, 1), RuntimeError, "Invalid query object"),
    # the parser's errors come before a body that has not landed
    (lambda: halvek.fetch(), TypeError, None),
    (lambda: halvek.fetch("x", "y"), TypeError, "Invalid argument type: type"),
    (lambda: halvek.exists(int, 5), TypeError, "Invalid argument type: type"),
    (lambda: halvek.open(prefix_name=5), TypeError, None),
    (lambda: halvek.rename_field(1, 2, "x"), TypeError, None),
    (lambda: halvek._wrap_memo_type(1, unknown=2), TypeError, None),
    (lambda: halvek.filter(len, query=1), TypeError, None),
    (lambda: halvek.index(1), TypeError, None),
    (lambda: halvek.tuple(1, 2), TypeError, None),
    (lambda: halvek._split_by_snapshots(1, 2), TypeError, None),
    (lambda: halvek.get_field_access(int, "x"), TypeError, None),
    (lambda: halvek.rename_field(5, "a", "b"), TypeError, "First argument must be a type"),
    (lambda: halvek.rename_field(int, "a", "b"), RuntimeError, "halvek not initialized"),
    (lambda: halvek.getrefcount(int), RuntimeError, "Unable to retrieve ref count for type: type"),
    # the reflection functions' arguments
    (lambda: halvek._get_prefix_of(), TypeError, "Invalid argument type"),
    (lambda: halvek._get_prefix_of(1, 2), TypeError, "Invalid argument type"),
    (lambda: halvek.set_prefix(5), TypeError, "Invalid object type"),
    (lambda: halvek.set_prefix(halvek.list, "p"), TypeError, "Invalid object type"),
    (lambda: halvek.set_prefix(None, 5), TypeError, None),
    (lambda: halvek.set_prefix(), TypeError, None),
    (lambda: halvek._get_memo_class(5), TypeError, "Invalid argument type"),
    (lambda: halvek._get_memo_class(), TypeError, "getMemoClass requires exactly 1 argument"),
    (lambda: halvek._get_memo_classes(prefix_name=5), TypeError, "Invalid argument type: prefix_name"),
    (lambda: halvek._get_memo_classes(prefix_name=b"px"), TypeError, "Invalid argument type: prefix_name"),
    (lambda: halvek._get_memo_classes(prefix_uuid="x"), TypeError, "Invalid argument type"),
    (lambda: halvek._get_memo_classes(other=1), TypeError, "Invalid argument type"),
    (lambda: halvek._get_memo_classes(prefix_name="\ud800"), TypeError, "Unable to extract prefix name"),
    (lambda: halvek._get_prefixes(), RuntimeError, "halvek not initialized"),
    (lambda: halvek._get_mutable_prefixes(), RuntimeError, "halvek not initialized"),
    (lambda: halvek._get_current_prefix(), RuntimeError, "halvek not initialized"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS, ids=range(len(BAD_CALLS)))
def test_entry_checks(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
