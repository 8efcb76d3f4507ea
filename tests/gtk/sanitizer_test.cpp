// The sanitizer build beside WebKit: JavaScriptCore, built without RTTI,
// tears down its virtual machines without a report, while a bad downcast in
// our own code is still reported. In other builds the first is a plain
// check of the engine and the second is skipped.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

namespace {

TEST(Sanitizers, JavaScriptCoreTearsDownBesideOurOwnSharedPointers) {
    // The program's own shared pointers: their release code is compiled into
    // this binary with the vptr check, and must stay ours alone.
    auto ours = std::make_shared<int>(7);
    std::weak_ptr<int> watch = ours;
    for (int round = 0; round < 3; ++round) {
        // Each context has a virtual machine of its own, destroyed with it.
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(
            context, "var a = []; for (var i = 0; i < 1000; ++i) a.push({i: i}); a.length", -1);
        EXPECT_EQ(jsc_value_to_int32(value), 1000);
        g_object_unref(value);
        g_object_unref(context);
    }
    EXPECT_EQ(*watch.lock(), 7);
}

#ifdef LUMARET_SANITIZED
struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const { return 0; }
};
struct Square : Shape {
    int sides() const override { return 4; }
};
struct Colour {
    virtual ~Colour() = default;
    int rgb = 0;
};

int sides_as_square(const Shape* shape) {
    return static_cast<const Square*>(shape)->sides();
}
#endif

TEST(SanitizersDeathTest, ABadDowncastInOurCodeIsStillReported) {
#ifndef LUMARET_SANITIZED
    GTEST_SKIP() << "not a sanitizer build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Colour colour;
            const Shape* volatile shape = reinterpret_cast<const Shape*>(&colour);
            sides_as_square(shape);
        },
        "runtime error: downcast of address .* which does not point to an object of type "
        "'[^']*Square'");
#endif
}

}  // namespace
