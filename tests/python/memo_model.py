"""The seeded model of the memo object test: a pure function of the seed giving the operations
(creates, member writes of every value kind, member deletes, object deletes, commits) and the
expected objects, so that a second process rebuilds what the first one committed without any
store. Objects are named by a number; the singleton root refers to every live one as "o<n>"."""
import datetime
import decimal
import random

ZONE = datetime.timezone(datetime.timedelta(hours=-5))


def value_of(rng, live):
    """A member value: a plain value, or ("ref", n) for a live object."""
    kind = rng.randrange(12)
    if kind == 0:
        return rng.randrange(1 << 40)
    if kind == 1:
        return -rng.randrange(1, 1 << 40)
    if kind == 2:
        return rng.random() * 1000
    if kind == 3:
        return "s" * rng.randrange(0, 300) + str(rng.randrange(100))
    if kind == 4:
        return None
    if kind == 5:
        return rng.random() < 0.5
    if kind == 6:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    if kind == 7:
        return datetime.date(2000 + rng.randrange(50), 1 + rng.randrange(12), 1 + rng.randrange(28))
    if kind == 8:
        return datetime.datetime(2020, 1 + rng.randrange(12), 1 + rng.randrange(28), rng.randrange(24),
                                 rng.randrange(60), tzinfo=ZONE)
    if kind == 9:
        return decimal.Decimal(rng.randrange(-10**6, 10**6)).scaleb(-rng.randrange(5))
    if kind == 10 and live:
        return ("ref", rng.choice(sorted(live)))
    return rng.randrange(100)


def random_operations(rng, count, value_of, shares, reopen=0.0, final_commit=False):
    """(operations, committed states) of a seeded mix of creates, member writes, member deletes,
    object deletes and commits: a draw below shares[0] creates, below shares[1] writes, below
    shares[2] deletes a member, below shares[3] deletes an object, the rest commits, and the last
    `reopen` of the draws reopens after its commit. A state is {n: {member: value}}, one a commit."""
    create, write, unset, delete = shares
    live, ops, states = {}, [], []
    next_id = 0

    def referenced(n):
        return any(value == ("ref", n) for members in live.values() for value in members.values())

    def commit():
        ops.append(("commit",))
        states.append({n: dict(members) for n, members in live.items()})

    for _ in range(count):
        choice = rng.random()
        if choice < create or not live:
            members = {"m%d" % k: value_of(rng, live) for k in range(rng.randrange(0, 5))}
            ops.append(("create", next_id, members))
            live[next_id] = dict(members)
            next_id += 1
        elif choice < write:
            n = rng.choice(sorted(live))
            member, value = "m%d" % rng.randrange(6), value_of(rng, live)
            ops.append(("write", n, member, value))
            live[n][member] = value
        elif choice < unset:
            n = rng.choice(sorted(live))
            if live[n]:
                member = rng.choice(sorted(live[n]))
                ops.append(("unset", n, member))
                del live[n][member]
        elif choice < delete:
            n = rng.choice(sorted(live))
            if not referenced(n):
                ops.append(("delete", n))
                del live[n]
        else:
            commit()
            if choice >= 1 - reopen:
                ops.append(("reopen",))
    if final_commit:
        commit()
    return ops, states


def operations(seed, count=300):
    """(operation, arguments) in order, and the objects at the last commit: {n: {member: value}}."""
    ops, states = random_operations(random.Random(seed), count, value_of, (0.25, 0.6, 0.7, 0.85))
    return ops, states[-1] if states else {}
