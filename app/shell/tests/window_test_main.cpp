// The window tests' program: GTK needs a display before any test runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (sodium_init() < 0 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under Xvfb\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
