#include "util/weak_ptr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace lumaret {
namespace {

// An owner in the documented form: the factory is its last member.
class Owner {
  public:
    virtual ~Owner() = default;

    WeakPtr<Owner> weak() { return weak_factory_.get_weak_ptr(); }

    // Calls out, then counts, unless the callback destroyed this owner.
    void notify() {
        // Taken before the call, because the callback may delete this object and weak_factory_
        // with it. The local lives on the stack, so it can still be tested when no member may be
        // touched.
        auto weak_self = weak_factory_.get_weak_ptr();
        callback();
        if (!weak_self) {
            return;
        }
        ++notified;
    }

    std::function<void()> callback;
    int notified = 0;
    // Records what a member sees of its owner while being destroyed.
    struct Probe {
        WeakPtr<Owner> owner;
        Owner** seen = nullptr;
        // Runs after weak_factory_ is gone, as probe is declared before it, so owner.get() gives
        // null here.
        ~Probe() {
            if (seen != nullptr) {
                *seen = owner.get();
            }
        }
    } probe;

  private:
    // Members are destroyed in reverse order of declaration, so one added below this would go
    // while weak pointers still led to the half-destroyed owner.
    WeakPtrFactory<Owner> weak_factory_{this};
};

class Derived : public Owner {};

TEST(WeakPtr, PointsToItsOwnerUntilTheOwnerIsGone) {
    auto owner = std::make_unique<Owner>();
    WeakPtr<Owner> weak = owner->weak();
    WeakPtr<Owner> copy = weak;
    WeakPtr<Owner> assigned;
    assigned = copy;
    for (const WeakPtr<Owner>* w : {&weak, &copy, &assigned}) {
        EXPECT_EQ(w->get(), owner.get());
        EXPECT_TRUE(static_cast<bool>(*w));
        EXPECT_EQ(&**w, owner.get());
    }
    owner.reset();
    // Copies taken before and after the owner went are all empty.
    WeakPtr<Owner> late = weak;
    for (const WeakPtr<Owner>* w : {&weak, &copy, &assigned, &late}) {
        EXPECT_EQ(w->get(), nullptr);
        EXPECT_FALSE(static_cast<bool>(*w));
    }
}

TEST(WeakPtr, NullAndMovedFromAndResetPointersAreEmpty) {
    EXPECT_EQ(WeakPtr<Owner>().get(), nullptr);
    EXPECT_EQ(WeakPtr<Owner>(nullptr).get(), nullptr);

    Owner owner;
    WeakPtr<Owner> from = owner.weak();
    WeakPtr<Owner> to = std::move(from);
    EXPECT_EQ(to.get(), &owner);
    EXPECT_EQ(from.get(), nullptr);  // a moved-from pointer is empty
    to.reset();
    EXPECT_EQ(to.get(), nullptr);
    EXPECT_EQ(owner.weak().get(), &owner);
}

TEST(WeakPtr, ConvertsToABasePointer) {
    auto derived = std::make_unique<Derived>();
    WeakPtr<Owner> base = derived->weak();
    // This conversion adds const. Both pointers depend on the same factory, so destroying derived
    // empties both.
    WeakPtr<const Owner> to_const = base;
    EXPECT_EQ(to_const.get(), derived.get());
    derived.reset();
    EXPECT_EQ(base.get(), nullptr);
    EXPECT_EQ(to_const.get(), nullptr);
}

TEST(WeakPtr, MembersSeeTheirOwnerGoneWhileTheyAreDestroyed) {
    // Starts as a non-null marker that is never dereferenced, so a null at the end proves that the
    // probe's destructor wrote it.
    Owner* seen = reinterpret_cast<Owner*>(1);
    {
        Owner owner;
        owner.probe.owner = owner.weak();
        owner.probe.seen = &seen;
    }
    // The factory, declared last, went first.
    EXPECT_EQ(seen, nullptr);
}

TEST(WeakPtr, CodeAfterACallbackSeesWhetherItsObjectSurvived) {
    struct Case {
        const char* name;
        bool destroy;
        int calls;
    };
    for (const Case& c : {Case{"survives", false, 3}, Case{"destroyed", true, 1}}) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<Owner>();
        int calls = 0;
        // Captures by reference, so the reset acts on the test's own owner and the loop below
        // stops after one call instead of three.
        owner->callback = [&] {
            ++calls;
            if (c.destroy) {
                owner.reset();
            }
        };
        for (int i = 0; i < 3 && owner; ++i) {
            owner->notify();
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(owner == nullptr, c.destroy);
        if (owner) {
            EXPECT_EQ(owner->notified, 3);
        }
    }
}

TEST(WeakPtrFactory, InvalidateClearsEarlierPointersOnly) {
    struct Target {
        int value = 7;
    } target;
    WeakPtrFactory<Target> factory(&target);
    EXPECT_FALSE(factory.has_weak_ptrs());
    std::vector<WeakPtr<Target>> early = {factory.get_weak_ptr(), factory.get_weak_ptr()};
    EXPECT_TRUE(factory.has_weak_ptrs());

    factory.invalidate_weak_ptrs();
    EXPECT_FALSE(factory.has_weak_ptrs());
    for (const auto& w : early) {
        EXPECT_EQ(w.get(), nullptr);
    }
    WeakPtr<Target> later = factory.get_weak_ptr();
    EXPECT_EQ(later->value, 7);
    EXPECT_TRUE(factory.has_weak_ptrs());
    later.reset();
    EXPECT_FALSE(factory.has_weak_ptrs());
    EXPECT_EQ(early[0].get(), nullptr);  // a new pointer does not revive old ones
}

#ifndef NDEBUG
// Debug builds stop at a misuse that would otherwise touch freed memory or
// race with the owner's thread.
TEST(WeakPtrDeathTest, ADeadDereferenceOrACheckOnAnotherThreadStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Target {
        int value = 7;
    };
    EXPECT_DEATH(
        {
            WeakPtr<Target> weak;
            {
                Target target;
                WeakPtrFactory<Target> factory(&target);
                weak = factory.get_weak_ptr();
            }
            // Through the arrow, as `weak->value` would; nothing is read.
            std::printf("%p\n", static_cast<void*>(weak.operator->()));
        },
        "WeakPtr misuse: dereferenced after its object was gone");
    EXPECT_DEATH(
        {
            Target target;
            WeakPtrFactory<Target> factory(&target);
            WeakPtr<Target> weak = factory.get_weak_ptr();
            std::thread([&] { (void)weak.get(); }).join();
        },
        "WeakPtr misuse: checked on a thread other than its object's");
    // A copy made elsewhere is fine while nobody looks through it there.
    Target target;
    WeakPtrFactory<Target> factory(&target);
    WeakPtr<Target> weak = factory.get_weak_ptr();
    WeakPtr<Target> copied;
    std::thread([&] { copied = weak; }).join();
    EXPECT_EQ(copied->value, 7);
}
#endif

}  // namespace
}  // namespace lumaret
