// test_main.cpp - the entry point of every test program.
#include <gtest/gtest.h>

// Under the sanitizers a refused allocation must come back as NULL, as it
// does from the real heap, so that the out-of-memory paths can be tested;
// by default the sanitizer would end the program instead.  Read by the
// sanitizer's runtime at start-up (also when a test program is run by hand,
// without the presets' options), unused in other builds.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the program, which keeps them
  // sound in programs that have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
