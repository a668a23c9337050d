/*
 * Checks views through which several fixtures share one cache of Python objects, an entry's key
 * being the view's fixture together with an address. Several tests give two views the same
 * address, erase, clear, move or destroy through one of them, and then look at what the other
 * still finds, at the cache's size and at reference counts. Weak references tell whether an object
 * that the cache alone held has gone. Later tests let finalisers call back into the cache while
 * entries leave, compare random use with a model, and run threads that take and release the global
 * lock the base fixture otherwise holds.
 */
#include "workspace/LangObjects.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <workspace/LangCache.hpp>
#include <workspace/LangCacheView.hpp>

#include "testing/ExpectError.hpp"

namespace hvk
{

    namespace
    {
        class LangCacheViewTest : public test::LangObjectsTest
        {
        protected:
            // Stand-ins for fixtures, which the cache and its views know by address only.
            const Fixture *fixture(std::size_t i) const
            {
                // The pointer is the address of one char, so it must not be dereferenced;
                // different i give different addresses, and i may go up to MAX_FIXTURES.
                return reinterpret_cast<const Fixture *>(m_stand_ins.data() + i);
            }

            // Caches a new object that only the cache holds; returns its weak reference.
            PyObject *addUnheld(LangCacheView &view, std::uint64_t address)
            {
                PyObject *weak = nullptr;
                PyObject *object = watched(weak);
                view.add(address, object);
                // Drops the reference the object was created with, which leaves the cache's own as
                // the last; the weak reference stays owned by the test.
                Py_DECREF(object);
                return weak;
            }

            // One char more than the fixtures a cache can tell apart, so that a test can ask for
            // one too many. The vector is not resized, which keeps the addresses stable.
            std::vector<char> m_stand_ins = std::vector<char>(LangCache::MAX_FIXTURES + 1);
        };
    }

    TEST_F(LangCacheViewTest, EachFixtureHasItsOwnKeys)
    {
        auto cache = std::make_shared<LangCache>();
        LangCacheView a(fixture(0), cache);
        LangCacheView b(fixture(1), cache);
        PyObject *first = held();
        PyObject *second = held();
        a.add(8, first);
        b.add(8, second);
        EXPECT_TRUE(gives(a.get(8), first));
        EXPECT_TRUE(gives(b.get(8), second));
        // Both views use address 8, so an erase that ignored the fixture would take the second
        // object too.
        a.erase(8);
        EXPECT_EQ(a.get(8), nullptr);
        EXPECT_TRUE(gives(b.get(8), second));
        EXPECT_EQ(cache->size(), 1u);
        // What remains is the reference held() keeps for the test: the cache's went with the
        // erase, and gives() dropped the one from the lookup.
        EXPECT_EQ(Py_REFCNT(first), 1);
    }

    TEST_F(LangCacheViewTest, ClearKeepsTheAddressesOfReferencedEntriesForTheNextClear)
    {
        auto cache = std::make_shared<LangCache>();
        LangCacheView view(fixture(0), cache);
        PyObject *weak = nullptr;
        PyObject *referenced = watched(weak);
        view.add(8, referenced);
        PyObject *unreferenced = addUnheld(view, 16);
        // With true as its first argument, clear takes just the entries whose object nobody else
        // references: 16 leaves, while 8 stays because the test still has its reference.
        view.clear(true, false);
        EXPECT_FALSE(alive(unreferenced));
        EXPECT_TRUE(gives(view.get(8), referenced));
        // From here the cache is the last owner of the object at 8. The second clear can find it
        // only if the view still remembers that address after the first.
        Py_DECREF(referenced);
        view.clear(true, false);
        EXPECT_FALSE(alive(weak)) << "the address of the entry kept last time was forgotten";
        EXPECT_EQ(cache->size(), 0u);

        PyObject *object = held();
        view.add(24, object);
        // With false the entry goes although the test still references the object, whose count
        // falls back to 1.
        view.clear(false, false);
        EXPECT_EQ(view.get(24), nullptr);
        EXPECT_EQ(Py_REFCNT(object), 1);
    }

    // A fixture made where a closed one lay in memory gets the same key in the id map; it must
    // not find the closed fixture's objects.
    TEST_F(LangCacheViewTest, AViewThatGoesTakesItsEntriesAndFreesItsId)
    {
        auto cache = std::make_shared<LangCache>();
        LangCacheView other(fixture(1), cache);
        PyObject *others = held();
        other.add(8, others);
        PyObject *referenced = held();
        PyObject *unreferenced = nullptr;
        {
            LangCacheView view(fixture(0), cache);
            view.add(8, referenced);
            unreferenced = addUnheld(view, 16);
            // Two entries of this view and one of the other; when the block ends, the two must go
            // and the other view's must stay.
            EXPECT_EQ(cache->size(), 3u);
        }
        EXPECT_EQ(cache->size(), 1u);
        EXPECT_EQ(Py_REFCNT(referenced), 1);
        EXPECT_FALSE(alive(unreferenced));
        EXPECT_TRUE(gives(other.get(8), others));

        for (const std::size_t i : {0, 2}) {
            LangCacheView later(fixture(i), cache);
            EXPECT_EQ(later.get(8), nullptr) << "stand-in " << i;
            EXPECT_EQ(later.get(16), nullptr) << "stand-in " << i;
        }
    }

    TEST_F(LangCacheViewTest, IdsRunOutPastTheFixturesAKeyTellsApart)
    {
        auto cache = std::make_shared<LangCache>();
        std::vector<std::unique_ptr<LangCacheView>> views;
        for (std::size_t i = 0; i < LangCache::MAX_FIXTURES; ++i) {
            views.push_back(std::make_unique<LangCacheView>(fixture(i), cache));
        }
        // With MAX_FIXTURES views alive there is no id left, so the constructor of one more has to
        // throw rather than share an id with another view.
        testing::expectError<InternalException>(
            [&] { LangCacheView refused(fixture(LangCache::MAX_FIXTURES), cache); }, "auto_map: capacity exceeded");
        PyObject *first = held();
        PyObject *last = held();
        // The first and the last view use the same address, which shows that keys stay apart
        // across the whole range of ids.
        views.front()->add(8, first);
        views.back()->add(8, last);
        EXPECT_TRUE(gives(views.front()->get(8), first));
        EXPECT_TRUE(gives(views.back()->get(8), last));

        // One view that goes makes room for one more: the fixture refused above is now accepted,
        // and it finds nothing at address 8.
        views[100].reset();
        LangCacheView again(fixture(LangCache::MAX_FIXTURES), cache);
        EXPECT_EQ(again.get(8), nullptr);
    }

    TEST_F(LangCacheViewTest, EntriesLiveAsLongAsTheCacheWhicheverGoesLast)
    {
        // Each round ends with both of the other view's objects released. In one the test still
        // owns the cache by then; in the other it gave up its pointer first, and the views alone
        // keep the cache.
        for (const bool view_goes_first : {false, true}) {
            SCOPED_TRACE(view_goes_first ? "view first" : "owner first");
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixture(0), cache);
            auto other = std::make_unique<LangCacheView>(fixture(1), cache);
            PyObject *object = held();
            other->add(8, object);
            PyObject *unreferenced = addUnheld(*other, 16);
            view->add(8, held());
            if (view_goes_first) {
                view.reset();
                EXPECT_TRUE(gives(other->get(8), object));
                other.reset();
            } else {
                // Drops the test's pointer while two views are left. Each must share ownership of
                // the cache, or the lookup below would use a destroyed one.
                cache.reset();
                EXPECT_TRUE(gives(other->get(8), object)) << "the view's cache went with its owner";
                other.reset();
                // The other view's entries leave with it even though the remaining view still
                // keeps the cache alive.
                EXPECT_EQ(Py_REFCNT(object), 1);
                view.reset();
            }
            EXPECT_EQ(Py_REFCNT(object), 1);
            EXPECT_FALSE(alive(unreferenced));
        }
    }

    namespace
    {
        // The view that every eighth finaliser of an adding object caches a new object through,
        // the finalisations, and the address the next object goes to.
        LangCacheView *adding_view = nullptr;
        std::uint64_t adding_finalised = 0;
        std::uint64_t next_address = 8;

        // Runs inside a finaliser, so it may be entered while the cache is releasing an entry. It
        // adds one list for each eight finalisations: the 8th goes to address 8, the 16th to
        // address 16. A list has no such finaliser, so the adds don't set off further ones.
        PyObject *addThroughView(PyObject *, PyObject *)
        {
            if (++adding_finalised % 8 == 0) {
                PyObject *object = PyList_New(0);
                adding_view->add(next_address, object);
                next_address += 8;
                // Leaves the list to the cache alone, so it may have been evicted by the time the
                // test looks for it.
                Py_DECREF(object);
            }
            Py_RETURN_NONE;
        }

        // A class whose instances, when finalised, may cache a new object through adding_view.
        PyObject *addingType()
        {
            // Static because the function object made from it keeps a pointer to this definition,
            // not a copy.
            static PyMethodDef add_def = {"add", addThroughView, METH_NOARGS, nullptr};
            return test::finalisingType(add_def);
        }
    }

    // A view that goes releases its entries one at a time, and its objects' finalisers add fewer
    // objects than leave, so an add compacts the slots, which the cache grew past its capacity,
    // once they stand mostly empty: the entries moved behind the walk must leave too.
    TEST_F(LangCacheViewTest, AViewThatGoesTakesItsEntriesWhileFinalisersCompactTheSlots)
    {
        PyObject *type = addingType();
        ASSERT_NE(type, nullptr);
        // 5120 entries in a cache made for 128. With one add for each eight objects that leave,
        // the finalisers make 640 adds, at addresses 8 to 5120.
        constexpr std::uint64_t count = 40 * 128;
        auto cache = std::make_shared<LangCache>(128);
        LangCacheView other(fixture(1), cache);
        adding_view = &other;
        adding_finalised = 0;
        next_address = 8;
        {
            LangCacheView view(fixture(0), cache);
            // Our references keep the objects from being evicted while the view fills, so the
            // cache has to grow instead.
            std::vector<PyObject *> pending;
            for (std::uint64_t i = 0; i < count; ++i) {
                pending.push_back(PyObject_CallNoArgs(type));
                view.add(8 * i, pending.back());
            }
            // No finaliser runs here, as the cache still references each object. They run when the
            // view goes at the end of the block, which is when the adds have to happen.
            for (PyObject *object : pending) {
                Py_DECREF(object);
            }
        }
        // The pointer is to a local of this test and must not outlast it.
        adding_view = nullptr;
        EXPECT_EQ(adding_finalised, count);
        // Takes the gone view's fixture address again, so an entry that was left behind under a
        // reused key would be found here.
        LangCacheView later(fixture(0), cache);
        for (std::uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(later.get(8 * i), nullptr) << "an entry of the gone view at " << 8 * i;
        }
        // Counts the lists that are still cached, since some may have been evicted. The size must
        // match this count exactly: an entry of the gone view that was skipped would make it
        // larger.
        std::uint64_t others = 0;
        for (std::uint64_t address = 8; address < next_address; address += 8) {
            PyObject *got = other.get(address);
            others += got != nullptr;
            Py_XDECREF(got);
        }
        EXPECT_EQ(cache->size(), others);
        Py_DECREF(type);
    }

    TEST_F(LangCacheViewTest, MoveFromHandsTheAddressToTheTargetView)
    {
        auto cache = std::make_shared<LangCache>();
        auto source = std::make_unique<LangCacheView>(fixture(0), cache);
        LangCacheView target(fixture(1), cache);
        PyObject *object = held();
        source->add(8, object);
        // Moves the entry from address 8 of the source to address 16 of the target.
        target.moveFrom(*source, 8, 16);
        EXPECT_EQ(source->get(8), nullptr);
        EXPECT_TRUE(gives(target.get(16), object));
        // Neither the source's clear nor its end may take the moved entry, so the source must have
        // no claim on it left.
        source->clear(false, false);
        source.reset();
        EXPECT_TRUE(gives(target.get(16), object));
        // The target can drop the entry only if the move also recorded address 16 with it, as an
        // add would have.
        target.clear(false, false);
        EXPECT_EQ(target.get(16), nullptr);
        EXPECT_EQ(Py_REFCNT(object), 1);
    }

    TEST_F(LangCacheViewTest, FinalisersOfAGoneViewsObjectsMayCallTheCache)
    {
        PyObject *type = touchingType();
        ASSERT_NE(type, nullptr);
        auto cache = std::make_shared<LangCache>();
        // From now on each finaliser calls get and erase on this cache, also while the view is
        // going and its entries are being released.
        touched_cache = cache.get();
        {
            LangCacheView view(fixture(0), cache);
            for (std::uint64_t address = 8; address <= 80; address += 8) {
                PyObject *object = PyObject_CallNoArgs(type);
                view.add(address, object);
                Py_DECREF(object);
            }
        }
        // Addresses 8 to 80 in steps of 8 make ten objects, each owned by the cache alone and so
        // finalised by the end of the block. A call into the cache that threw is counted in
        // failed_touches.
        EXPECT_EQ(finalised, 10);
        EXPECT_EQ(failed_touches, 0);
        Py_DECREF(type);
    }

    // Once the interpreter is finalised, the objects' references are abandoned, not released.
    TEST_F(LangCacheViewTest, AViewAndItsCacheGoQuietlyAfterTheInterpreter)
    {
        // Py_FinalizeEx ends the interpreter that the other tests need, hence the separate run. It
        // returns 0 only if the three resets below come back.
        const int status = runForked([this] {
            auto cache = std::make_shared<LangCache>();
            auto view = std::make_unique<LangCacheView>(fixture(0), cache);
            auto other = std::make_unique<LangCacheView>(fixture(1), cache);
            view->add(8, PyList_New(0));
            other->add(8, PyList_New(0));
            Py_FinalizeEx();
            // One view goes while the test still owns the cache; the other goes last and takes the
            // cache with it. Neither path may release a Python reference now.
            view.reset();
            cache.reset();
            other.reset();
            return 0;
        });
        EXPECT_EQ(status, 0);
    }

    // Random adds, lookups, erases, clears, moves and dropped holds on three views of a small
    // cache, against a model of what each key was given: a held object is always there, an
    // unheld one may be evicted, and no entry is ever for anything but what its key was given.
    TEST_F(LangCacheViewTest, RandomUseMatchesAModel)
    {
        struct Entry
        {
            // Owned by the test until it ends, so it can still be asked after the object has died.
            PyObject *weak;
            // Our reference, while we hold the object.
            PyObject *held;
        };
        // Fixed seeds, named in the trace, let a failing run be repeated.
        for (const unsigned seed : {1u, 2u, 3u, 42u, 2024u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 random(seed);
            const auto pick = [&](std::size_t n) {
                return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
            };
            // Three views with 200 addresses each make 600 possible keys for a cache made for 128,
            // so unheld entries can be evicted.
            auto cache = std::make_shared<LangCache>(128);
            std::vector<std::unique_ptr<LangCacheView>> views;
            for (std::size_t i = 0; i < 3; ++i) {
                views.push_back(std::make_unique<LangCacheView>(fixture(i), cache));
            }
            std::map<std::pair<std::size_t, std::uint64_t>, Entry> model;
            std::vector<PyObject *> weaks;
            // Ends our hold but leaves the entry in the model: the object may still be cached,
            // though it no longer has to be.
            const auto drop = [&](Entry &entry) {
                if (entry.held) {
                    Py_DECREF(entry.held);
                    entry.held = nullptr;
                }
            };
            for (int step = 0; step < 3000; ++step) {
                const std::size_t v = pick(3);
                const std::uint64_t address = 8 * pick(200);
                const auto key = std::make_pair(v, address);
                auto found = model.find(key);
                // Of ten draws three add, one erases, one lets go of a hold, one may clear, one
                // moves, and the other three go straight to the check below.
                switch (pick(10)) {
                case 0:
                case 1:
                case 2: {
                    PyObject *weak = nullptr;
                    PyObject *object = watched(weak);
                    weaks.push_back(weak);
                    views[v]->add(address, object);
                    const bool hold = pick(4) == 0;
                    if (!hold) {
                        Py_DECREF(object);
                    }
                    // The add replaced the object this key had before. Its hold must end here, as
                    // the next line overwrites the last pointer to it.
                    if (found != model.end()) {
                        drop(found->second);
                    }
                    model[key] = {weak, hold ? object : nullptr};
                    break;
                }
                case 3:
                    views[v]->erase(address);
                    if (found != model.end()) {
                        drop(found->second);
                        model.erase(found);
                    }
                    break;
                case 4:
                    if (found != model.end()) {
                        drop(found->second);
                    }
                    break;
                case 5:
                    // A clear happens in about one step of 200, which lets the cache fill up in
                    // between.
                    if (pick(20) == 0) {
                        const bool only_unreferenced = pick(2) == 0;
                        views[v]->clear(only_unreferenced, false);
                        for (auto it = model.begin(); it != model.end();) {
                            // Mirrors the clear: this view's unheld entries go either way, its
                            // held ones just when referenced entries are cleared too.
                            if (it->first.first == v && (!only_unreferenced || !it->second.held)) {
                                drop(it->second);
                                it = model.erase(it);
                            } else {
                                ++it;
                            }
                        }
                    }
                    break;
                case 6: {
                    const std::size_t to = pick(3);
                    const auto target = std::make_pair(to, 8 * pick(200));
                    PyObject *present = views[v]->get(address);
                    Py_XDECREF(present);
                    // An unheld object may be gone, and then there is nothing to move. The model
                    // then leaves the target's entry as it is.
                    if (!present && found != model.end()) {
                        ASSERT_EQ(found->second.held, nullptr) << "a held object left, step " << step;
                        model.erase(found);
                        found = model.end();
                    }
                    views[to]->moveFrom(*views[v], address, target.second);
                    // Moving a key onto itself changes nothing. Without this test the model would
                    // erase the entry and then drop its hold.
                    if (found != model.end() && found->first != target) {
                        // Copied first because the erase invalidates the iterator.
                        Entry moved = found->second;
                        model.erase(found);
                        if (const auto old = model.find(target); old != model.end()) {
                            // The moved object takes the place of what the target key had, so the
                            // hold on the old one ends.
                            drop(old->second);
                        }
                        model[target] = moved;
                    }
                    break;
                }
                default:
                    break;
                }
                // Every key gives what it was given or, when that was let go, nothing.
                std::uint64_t cached = 0;
                for (auto it = model.begin(); it != model.end();) {
                    PyObject *got = views[it->first.first]->get(it->first.second);
                    if (it->second.held) {
                        ASSERT_EQ(got, it->second.held) << "a held object left, step " << step;
                        // Three references: our hold, the cache's and the one get just returned.
                        // More would mean a leak, fewer an early release.
                        ASSERT_EQ(Py_REFCNT(got), 3);
                    } else if (got) {
                        ASSERT_EQ(got, PyWeakref_GetObject(it->second.weak)) << "step " << step;
                    }
                    Py_XDECREF(got);
                    cached += got != nullptr;
                    // A key that gave nothing leaves the model, so an object that turned up under
                    // it later would make the size check below fail.
                    it = got ? std::next(it) : model.erase(it);
                }
                ASSERT_EQ(cache->size(), cached) << "entries no key reaches, step " << step;
            }
            // The holds must end before the views go, so that the cache has the last references
            // and the weak ones can show whether it gave them up.
            for (auto &[key, entry] : model) {
                drop(entry);
            }
            views.clear();
            EXPECT_EQ(cache->size(), 0u);
            EXPECT_TRUE(std::none_of(weaks.begin(), weaks.end(), alive)) << "an object outlived its views";
        }
    }

    namespace
    {
        // Takes the sum the reader thread builds, which gives its calls a result that is used.
        std::atomic<std::uint64_t> read_sink = 0;
    }

    using LangCacheStressTest = LangCacheViewTest;

    // Workers cache, look up, erase and clear objects with finalisers through their own views,
    // each step under the global lock, which the finalisers' Python code may hand to another
    // worker; views come and go meanwhile, and a reader asks the counts without the global lock.
    TEST_F(LangCacheStressTest, ThreadsShareACacheThroughTheirViews)
    {
        PyObject *type = touchingType();
        ASSERT_NE(type, nullptr);
        PyObject *sys = PyImport_ImportModule("sys");
        // Kept so that the interpreter's setting can be put back at the end; the very short one
        // set next makes threads hand over the global lock far more often.
        PyObject *interval = PyObject_CallMethod(sys, "getswitchinterval", nullptr);
        Py_XDECREF(PyObject_CallMethod(sys, "setswitchinterval", "d", 1e-6));
        auto cache = std::make_shared<LangCache>(128);
        touched_cache = cache.get();
        std::atomic<bool> done = false;
        std::atomic<int> lost = 0;

        // The fixture holds the global lock. Without releasing it here, the workers would wait for
        // it forever while this thread waits in join.
        PyThreadState *main_state = PyEval_SaveThread();
        std::vector<std::thread> threads;
        for (unsigned worker = 0; worker < 4; ++worker) {
            threads.emplace_back([&, worker] {
                std::mt19937 random(worker);
                // Made before this thread takes the global lock, and destroyed after the lock at
                // the end of the lambda is released, since locals go in reverse order.
                LangCacheView view(fixture(worker), cache);
                std::vector<std::pair<std::uint64_t, PyObject *>> holds;
                // Drops the holds on one address. Each reference is released inside the predicate,
                // which may run a finaliser and let another worker in; holds belongs to this
                // thread alone, so nobody else changes it meanwhile.
                const auto let_go = [&](std::uint64_t address) {
                    std::erase_if(holds, [&](const auto &hold) {
                        if (hold.first == address) {
                            Py_DECREF(hold.second);
                        }
                        return hold.first == address;
                    });
                };
                for (int step = 0; step < 3000; ++step) {
                    // Taken anew for each step, so the workers take turns between steps as well as
                    // inside finalisers.
                    python::GIL_Lock gil;
                    const std::uint64_t address = 8 * (random() % 300);
                    switch (random() % 8) {
                    case 0:
                    case 1:
                    case 2: {
                        PyObject *object = PyObject_CallNoArgs(type);
                        view.add(address, object);
                        // Must come before the new hold is stored, because it drops whatever is
                        // held for this address.
                        let_go(address);
                        if (random() % 4 == 0) {
                            holds.emplace_back(address, object);
                        } else {
                            Py_DECREF(object);
                        }
                        break;
                    }
                    case 3:
                        view.erase(address);
                        let_go(address);
                        break;
                    case 4:
                        if (random() % 50 == 0) {
                            view.clear(true, false);
                        }
                        break;
                    default:
                        Py_XDECREF(view.get(address));
                        break;
                    }
                    // A held object must be found after each step, whatever the other workers did:
                    // they have other fixtures, and eviction has to spare referenced objects.
                    for (const auto &[held_address, object] : holds) {
                        PyObject *got = view.get(held_address);
                        lost += got != object;
                        Py_XDECREF(got);
                    }
                }
                // Our references end under the lock while the view still exists, so objects still
                // cached are left for the view's end to release.
                python::GIL_Lock gil;
                for (const auto &hold : holds) {
                    Py_DECREF(hold.second);
                }
            });
        }
        threads.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                LangCacheView view(fixture(10 + round % 5), cache);
                python::GIL_Lock gil;
                PyObject *object = PyObject_CallNoArgs(type);
                view.add(8, object);
                Py_DECREF(object);
            }
        });
        std::thread reader([&] {
            std::uint64_t sink = 0;
            while (!done) {
                sink += cache->size() + cache->isFull();
            }
            read_sink = sink;
        });
        // The reader is stopped after the others have finished, so it asks for the counts
        // throughout their work, with no global lock.
        for (auto &thread : threads) {
            thread.join();
        }
        done = true;
        reader.join();
        // The checks and releases below use Python objects again, so the global lock must be back
        // first.
        PyEval_RestoreThread(main_state);

        EXPECT_EQ(lost, 0);
        EXPECT_EQ(failed_touches, 0);
        // Each view went with its thread, so an entry still counted here would belong to no view.
        EXPECT_EQ(cache->size(), 0u);
        Py_XDECREF(PyObject_CallMethod(sys, "setswitchinterval", "O", interval));
        Py_XDECREF(interval);
        Py_DECREF(sys);
        Py_DECREF(type);
    }

}
